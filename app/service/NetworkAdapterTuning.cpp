/*
 * Builds the elevated PowerShell tuning run and reads what it leaves behind. script fills
 * kScript's three placeholders with the quoted paths and the mode. elevationCommand wraps that
 * text in a Start-Process call as UTF-16LE Base64. After PowerShell exits, summary turns the exit
 * code and the result file, read through parseResult, into the message to show. parseBackup reads
 * the backup file under size, count and keyword limits. supported answers false, so on this system
 * these functions are only built and tested.
 */
#include "NetworkAdapterTuning.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtDebug>

namespace {

// The exit code kElevation's catch block returns when Start-Process throws; summary reports it as
// "nothing changed" without reading the result file.
constexpr int kElevationRefused = 1223;
// Caps on each string and on each list read from the result and backup files, on top of
// kMaxFileBytes for the whole file.
constexpr qsizetype kMaxTextLength = 512;
constexpr qsizetype kMaxEntries = 1024;

// Runs elevated. Records every original value before it changes it, so a crash half-way can still be
// restored; on restore it touches only the keywords it tunes, whatever the (user-writable) backup says.
const char kScript[] = R"PS(
$ErrorActionPreference = 'Stop'
$backupPath = %1
$resultPath = %2
$mode = %3
$keywords = @('*EEE', 'AdvancedEEE', 'EnableGreenEthernet', 'GigaLite', 'PowerSavingMode', '*InterruptModeration')
$changed = New-Object System.Collections.ArrayList
$failed = New-Object System.Collections.ArrayList
$restart = @{}
$backup = New-Object System.Collections.ArrayList
function Save-Backup { $backup | ConvertTo-Json -Depth 4 | Set-Content -LiteralPath $backupPath -Encoding UTF8 }
function Write-Result($ok, $message) {
  @{ ok = $ok; changed = @($changed); failed = @($failed); error = $message } |
    ConvertTo-Json -Depth 4 | Set-Content -LiteralPath $resultPath -Encoding UTF8
}
try {
  if (Test-Path -LiteralPath $backupPath) {
    foreach ($e in @(Get-Content -LiteralPath $backupPath -Raw | ConvertFrom-Json)) { [void]$backup.Add($e) }
  }
  function Record($adapter, $key, $value) {
    if (-not ($backup | Where-Object { $_.Adapter -eq $adapter -and $_.Key -eq $key })) {
      [void]$backup.Add([pscustomobject]@{ Adapter = $adapter; Key = $key; Value = @($value) })
      Save-Backup
    }
  }
  if ($mode -eq 'apply') {
    foreach ($a in Get-NetAdapter -Physical | Where-Object { $_.Status -eq 'Up' }) {
      foreach ($k in $keywords) {
        try {
          $p = Get-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k -ErrorAction SilentlyContinue
          if ($p -and "$($p.RegistryValue)" -ne '0') {
            Record $a.Name $k $p.RegistryValue
            Set-NetAdapterAdvancedProperty -Name $a.Name -RegistryKeyword $k -RegistryValue 0 -NoRestart
            [void]$changed.Add("$($a.Name): $($p.DisplayName)"); $restart[$a.Name] = $true
          }
        } catch { [void]$failed.Add("$($a.Name): $k") }
      }
      try {
        $pm = Get-CimInstance -Namespace root/wmi -ClassName MSPower_DeviceEnable |
          Where-Object { $_.InstanceName -like "$($a.PnPDeviceID)*" }
        if ($pm -and $pm.Enable) {
          Record $a.Name '__power' 'true'
          Set-CimInstance -InputObject $pm -Property @{ Enable = $false }
          [void]$changed.Add("$($a.Name): economia de energia"); $restart[$a.Name] = $true
        }
      } catch { [void]$failed.Add("$($a.Name): economia de energia") }
    }
  } else {
    foreach ($e in @($backup)) {
      if ($e.Key -ne '__power' -and $keywords -notcontains $e.Key) { continue }
      try {
        if ($e.Key -eq '__power') {
          $dev = (Get-NetAdapter -Name $e.Adapter).PnPDeviceID
          $pm = Get-CimInstance -Namespace root/wmi -ClassName MSPower_DeviceEnable |
            Where-Object { $_.InstanceName -like "$dev*" }
          Set-CimInstance -InputObject $pm -Property @{ Enable = $true }
        } else {
          Set-NetAdapterAdvancedProperty -Name $e.Adapter -RegistryKeyword $e.Key -RegistryValue @($e.Value) -NoRestart
        }
        [void]$changed.Add("$($e.Adapter): $($e.Key)"); $restart[$e.Adapter] = $true
      } catch { [void]$failed.Add("$($e.Adapter): $($e.Key)") }
    }
    if ($failed.Count -eq 0 -and (Test-Path -LiteralPath $backupPath)) { Remove-Item -LiteralPath $backupPath }
  }
  foreach ($name in $restart.Keys) { Restart-NetAdapter -Name $name -Confirm:$false }
  Write-Result ($failed.Count -eq 0) ($failed -join ', ')
} catch {
  Write-Result $false $_.Exception.Message
}
)PS";

// %1 receives the Base64 script; -Wait and -PassThru make the elevated process's exit code this
// process's own, and a throw from Start-Process exits 1223.
const char kElevation[] =
    "try { $p = Start-Process powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle Hidden -ArgumentList "
    "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','%1'; exit $p.ExitCode } "
    "catch { exit 1223 }";

QString tr(const char* text)
{
    return QCoreApplication::translate("OrvoMachineHome", text);
}

// Answers nothing unless the value is an array of at most kMaxEntries strings, each at most
// kMaxTextLength characters; one bad item rejects the whole list instead of being skipped.
std::optional<QStringList> stringList(const QJsonValue& value)
{
    if (!value.isArray()) {
        return std::nullopt;
    }
    QStringList list;
    const QJsonArray array = value.toArray();
    if (array.size() > kMaxEntries) {
        return std::nullopt;
    }
    for (const QJsonValue& item : array) {
        if (!item.isString() || item.toString().size() > kMaxTextLength) {
            return std::nullopt;
        }
        list << item.toString();
    }
    return list;
}

QByteArray withoutByteOrderMark(const QByteArray& bytes)
{
    // Set-Content -Encoding UTF8 may begin the file with these three bytes, which would make
    // fromJson fail.
    return bytes.startsWith("\xEF\xBB\xBF") ? bytes.mid(3) : bytes;
}

} // namespace

bool NetworkAdapterTuning::supported()
{
    return false;
}

const QStringList& NetworkAdapterTuning::knownKeys()
{
    // The same order as $keywords in kScript, plus "__power", the key the script's Record uses for
    // the power-management flag; parseBackup drops any other key.
    static const QStringList keys = {QStringLiteral("*EEE"),
                                     QStringLiteral("AdvancedEEE"),
                                     QStringLiteral("EnableGreenEthernet"),
                                     QStringLiteral("GigaLite"),
                                     QStringLiteral("PowerSavingMode"),
                                     QStringLiteral("*InterruptModeration"),
                                     QStringLiteral("__power")};
    return keys;
}

QString NetworkAdapterTuning::powershellLiteral(const QString& text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('\'');
    for (const QChar c : text) {
        quoted += c;
        // Example: a'b becomes 'a''b'; a U+2019 in a path is doubled the same way, since
        // PowerShell reads it as a quote too.
        if (c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B)) {
            quoted += c;
        }
    }
    quoted += QLatin1Char('\'');
    return quoted;
}

QString NetworkAdapterTuning::script(const QString& backupPath, const QString& resultPath, bool restore)
{
    // One call of the multi-argument arg(): what a path brings in is never read as a placeholder.
    return QString::fromLatin1(kScript).arg(powershellLiteral(backupPath), powershellLiteral(resultPath),
                                            restore ? QStringLiteral("'restore'") : QStringLiteral("'apply'"));
}

QString NetworkAdapterTuning::elevationCommand(const QString& scriptText)
{
    // Each UTF-16 code unit is appended low byte first, the order -EncodedCommand decodes; for
    // example 'A' (0x0041) becomes 41 00, and a surrogate pair stays two units.
    QByteArray utf16;
    utf16.reserve(scriptText.size() * 2);
    for (const QChar c : scriptText) {
        utf16.append(static_cast<char>(c.unicode() & 0xFF));
        utf16.append(static_cast<char>(c.unicode() >> 8));
    }
    // Base64 text holds only letters, digits, '+', '/' and '=', so it cannot end the single-quoted
    // argument it is placed in.
    return QString::fromLatin1(kElevation).arg(QString::fromLatin1(utf16.toBase64()));
}

std::optional<NetworkAdapterTuning::Result> NetworkAdapterTuning::parseResult(const QByteArray& bytes)
{
    // The size is checked before parsing, so an oversize file is never handed to the JSON parser.
    if (bytes.size() > kMaxFileBytes) {
        qWarning() << "Network tuning result refused: larger than" << kMaxFileBytes << "bytes";
        return std::nullopt;
    }
    // error is read only when the document is not an object; a valid array or scalar at the top
    // level gets a warning whose reason text is empty.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(withoutByteOrderMark(bytes), &error);
    if (!document.isObject()) {
        qWarning() << "Network tuning result unreadable:" << error.errorString();
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    Result result;
    // A missing or non-boolean ok refuses the whole file instead of counting as false.
    if (!object.value(QStringLiteral("ok")).isBool()) {
        qWarning() << "Network tuning result without an ok flag";
        return std::nullopt;
    }
    result.ok = object.value(QStringLiteral("ok")).toBool();
    const std::optional<QStringList> changed = stringList(object.value(QStringLiteral("changed")));
    const std::optional<QStringList> failed = stringList(object.value(QStringLiteral("failed")));
    if (!changed || !failed) {
        qWarning() << "Network tuning result with malformed lists";
        return std::nullopt;
    }
    result.changed = *changed;
    result.failed = *failed;
    // error is optional: when it is absent or not a string the text is empty; otherwise it is cut
    // to kMaxTextLength characters.
    result.error = object.value(QStringLiteral("error")).toString().left(kMaxTextLength);
    return result;
}

std::optional<QList<NetworkAdapterTuning::BackupEntry>> NetworkAdapterTuning::parseBackup(const QByteArray& bytes)
{
    if (bytes.size() > kMaxFileBytes) {
        qWarning() << "Network tuning backup refused: larger than" << kMaxFileBytes << "bytes";
        return std::nullopt;
    }
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(withoutByteOrderMark(bytes), &error);
    // A backup of one entry is written as a bare object.
    if (document.isObject()) {
        // Wrapping the bare object lets the loop below handle one entry and many alike.
        document = QJsonDocument(QJsonArray{document.object()});
    }
    if (!document.isArray()) {
        qWarning() << "Network tuning backup unreadable:" << error.errorString();
        return std::nullopt;
    }
    QList<BackupEntry> entries;
    for (const QJsonValue& item : document.array()) {
        // An item that is not an object becomes an empty object and fails the adapter check below.
        const QJsonObject object = item.toObject();
        BackupEntry entry;
        entry.adapter = object.value(QStringLiteral("Adapter")).toString();
        entry.key = object.value(QStringLiteral("Key")).toString();
        const QJsonValue value = object.value(QStringLiteral("Value"));
        std::optional<QStringList> values;
        // The script stores Value as an array, but a bare string is accepted too; inside an array
        // numbers become text and other types are skipped, so [1, null] gives ["1"].
        if (value.isString()) {
            values = QStringList{value.toString()};
        } else if (value.isArray()) {
            QStringList list;
            for (const QJsonValue& v : value.toArray()) {
                if (v.isString()) {
                    list << v.toString();
                } else if (v.isDouble()) {
                    list << QString::number(v.toDouble());
                }
            }
            values = list;
        }
        // A bad entry is dropped, not the whole file: an empty or overlong adapter, a key outside
        // knownKeys, no usable value, or kMaxEntries entries already kept.
        if (entry.adapter.isEmpty() || entry.adapter.size() > kMaxTextLength || !knownKeys().contains(entry.key) ||
            !values || values->isEmpty() || entries.size() >= kMaxEntries) {
            qWarning() << "Network tuning backup entry dropped: key" << entry.key.left(64);
            continue;
        }
        entry.values = *values;
        entries << entry;
    }
    return entries;
}

std::pair<bool, QString> NetworkAdapterTuning::summary(bool restore, int exitCode, const QByteArray& resultFile)
{
    // A refused elevation never ran the script, so the result file is not read at all.
    if (exitCode == kElevationRefused) {
        return {false, tr("Permissão de administrador negada. Nada foi alterado.")};
    }
    const std::optional<Result> result = parseResult(resultFile);
    // An unreadable file and ok=false end the same way; with no Result the reason is filled in
    // empty.
    if (!result || !result->ok) {
        return {false, tr("Não foi possível ajustar a placa de rede: %1").arg(result ? result->error : QString())};
    }
    if (result->changed.isEmpty()) {
        // A run that succeeded but changed nothing still counts as success, with a message that
        // depends on the mode.
        return {true, restore ? tr("Nada para restaurar.") : tr("Sua placa de rede já estava otimizada.")};
    }
    const QString head = restore ? tr("Configuração original restaurada (%1 itens). ")
                                 : tr("Placa de rede otimizada (%1 itens). ");
    // Example: three changed items fill %1 with 3; the second sentence is added because the script
    // restarts every adapter it touched.
    return {true, head.arg(result->changed.size()) + tr("A conexão pode ter caído por alguns segundos.")};
}
