/*
 * Wraps a ComputerSeeker so that a launcher hears one of two signals: found, with the host's name
 * and pairing state, or failed, with an error text naming the host.
 */
#include "CliHostSeek.h"

#include <hosts/ComputerSeeker.h>
#include <hosts/NvComputer.h>

#include <QReadLocker>

CliHostSeek::CliHostSeek(ComputerManager* manager, const QString& computerName, QObject* parent)
    : QObject(parent), m_ComputerManager(manager), m_ComputerName(computerName)
{
}

void CliHostSeek::startSeeker(int timeoutMs)
{
    auto* seeker = new ComputerSeeker(m_ComputerManager, m_ComputerName, this);
    connect(seeker, &ComputerSeeker::computerFound, this, [this](NvComputer* computer) {
        QString name;
        bool paired = false;
        {
            // Both fields are read under one lock, so the name and the pairing state come from the
            // same moment of the shared record.
            QReadLocker locker(&computer->lock);
            name = computer->name;
            paired = computer->pairingState == NvComputer::PS_PAIRED;
        }
        emit found(computer, name, paired);
    });
    connect(seeker, &ComputerSeeker::errorTimeout, this,
            [this]() { emit failed(tr("Failed to connect to %1").arg(m_ComputerName)); });
    seeker->start(timeoutMs);
}
