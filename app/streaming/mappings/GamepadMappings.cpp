/*
 * Keeps the user's gamepad mappings in a QSettings array keyed by GUID and passes them to SDL
 * after the public mapping list. loadStoredMappings reads the saved array, lays the
 * SDL_GAMECONTROLLERCONFIG hint's lines over it and saves the result back. registerMappingsWithSdl
 * adds the parsed list's lines for this platform, then the user's lines. listUnmappedGamepads runs
 * both before scanning the attached joysticks. Because SDL_GameControllerAddMapping replaces an
 * existing mapping of the same GUID, the user's lines, added last, win over the list's.
 */
#include "GamepadMappings.h"

#include "MappingFetcher.h"
#include "MappingListParser.h"

#include <base/DataPaths.h>

#include <QSettings>
#include <QStringList>

#include <SDL.h>

namespace {

// These names are where earlier runs saved mappings; renaming them would leave those mappings
// unread.
const char* const kSettingsArray = "gcmapping";
const char* const kGuidKey = "guid";
const char* const kMappingKey = "mapping";

} // namespace

GamepadMappingStore GamepadMappings::loadStoredMappings()
{
    MappingFetcher::startProcessDownloadOnce();

    GamepadMappingStore store;
    QSettings settings;
    const int count = settings.beginReadArray(kSettingsArray);
    for (int i = 0; i < count; i++) {
        settings.setArrayIndex(i);
        GamepadMapping entry;
        entry.guid = settings.value(kGuidKey).toString();
        entry.mapping = settings.value(kMappingKey).toString();
        // Inserting by GUID keeps only the last of several saved entries with the same GUID.
        store.insert(entry.guid, entry);
    }
    settings.endArray();

    // Mappings given to SDL by the hint (or its environment variable) replace saved ones of the same
    // GUID and are kept from then on.
    const QString hint = QString::fromLocal8Bit(SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG));
    const QStringList lines = hint.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        const qsizetype comma = line.indexOf(QLatin1Char(','));
        GamepadMapping entry;
        // A hint line with no comma becomes a GUID with an empty mapping: for example "abc" gives
        // guid "abc" and mapping "".
        entry.guid = comma < 0 ? line : line.left(comma);
        entry.mapping = comma < 0 ? QString() : line.mid(comma + 1);
        store.insert(entry.guid, entry);
    }

    storeMappings(store);
    return store;
}

void GamepadMappings::storeMappings(const GamepadMappingStore& store)
{
    QSettings settings;
    // Clearing the whole array first keeps a shorter store from leaving an earlier, longer one's
    // entries behind at the higher indices.
    settings.remove(kSettingsArray);
    settings.beginWriteArray(kSettingsArray, static_cast<int>(store.size()));
    int index = 0;
    for (const GamepadMapping& entry : store) {
        settings.setArrayIndex(index++);
        settings.setValue(kGuidKey, entry.guid);
        settings.setValue(kMappingKey, entry.mapping);
    }
    settings.endArray();
}

void GamepadMappings::registerMappingsWithSdl(const GamepadMappingStore& store)
{
    const QString fileName = QString::fromLatin1(kMappingFileName);
    const QByteArray list = DataPaths::readDataFile(fileName);
    // An empty file counts as missing; the user's mappings below are still registered.
    if (list.isEmpty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load gamepad mapping file");
    } else {
        const MappingListParser::Result parsed =
            MappingListParser::parse(list.constData(), static_cast<size_t>(list.size()), SDL_GetPlatform());
        int added = 0;
        int refused = 0;
        for (const std::string& line : parsed.mappings) {
            const int result = SDL_GameControllerAddMapping(line.c_str());
            if (result < 0) {
                // Only the first refusal is logged, while SDL's error text still belongs to it;
                // refused counts them all for the summary below.
                if (refused++ == 0) {
                    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Error loading gamepad mappings: %s",
                                 SDL_GetError());
                }
            } else if (result == 1) {
                added++;
            }
        }

        // Mappings SDL already knew are added as 0 new ones, so the count says nothing about damage:
        // lines that are not mappings do.
        if (parsed.rejectedLines > 0 || refused > 0 || parsed.mappings.size() + parsed.skippedLines == 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                         "Error loading gamepad mappings: %s has %d bad lines (first at line %d: %s) and %d "
                         "refused by SDL",
                         kMappingFileName, parsed.rejectedLines, parsed.firstRejectedLine,
                         parsed.firstRejectReason, refused);
            // Next time the program's own copy is used and a fresh download is asked for.
            DataPaths::deleteCacheFile(fileName);
        }
        // Only results of 1 count; a line that replaced a mapping SDL already had returns 0.
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded %d new gamepad mappings", added);
    }

    for (const GamepadMapping& entry : store) {
        // An entry missing its GUID or its mapping is sent to SDL as an empty string rather than
        // as a bare comma.
        const QByteArray line = entry.guid.isEmpty() || entry.mapping.isEmpty()
                                    ? QByteArray()
                                    : (entry.guid + QLatin1Char(',') + entry.mapping).toUtf8();
        const int result = SDL_GameControllerAddMapping(line.constData());
        if (result < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to add mapping: %s", line.constData());
        } else if (result == 1) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded saved user mapping: %s", line.constData());
        }
    }
}

QString GamepadMappings::listUnmappedGamepads()
{
    // A failed start is only logged; the registration and scan below still run.
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }
    registerMappingsWithSdl(loadStoredMappings());

    QStringList names;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (SDL_IsGameController(i)) {
            continue;
        }
        // Room for a GUID's 32 hex digits and the terminating NUL.
        char guid[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), guid, sizeof(guid));
        const char* name = SDL_JoystickNameForIndex(i);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unmapped joystick: %s %s",
                    name != nullptr ? name : "<UNKNOWN>", guid);
        SDL_Joystick* joystick = SDL_JoystickOpen(i);
        if (joystick == nullptr) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s",
                        SDL_GetError());
            continue;
        }
        const int axes = SDL_JoystickNumAxes(joystick);
        const int buttons = SDL_JoystickNumButtons(joystick);
        const int hats = SDL_JoystickNumHats(joystick);
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                    "Number of axes: %d | Number of buttons: %d | Number of hats: %d", axes, buttons, hats);
        // Shape test: for example 6 axes, 12 buttons and 1 hat is listed, while 2 axes, or 2 hats,
        // is not.
        if (axes >= 4 && axes <= 8 && buttons >= 8 && hats <= 1) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick likely to be an unmapped game controller");
            names << QString::fromUtf8(name != nullptr ? name : "<UNKNOWN>");
        }
        SDL_JoystickClose(joystick);
    }

    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // The scan's own arrivals and departures are no news to the event loop.
    SDL_FlushEvents(SDL_JOYDEVICEADDED, SDL_JOYDEVICEREMOVED);
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMAPPED);
    // With nothing found this is an empty string.
    return names.join(QStringLiteral(", "));
}
