// Build-time tool: writes SDL's own game-controller mappings as a mapping list
// ("gamecontrollerdb.txt"). That list is the copy the program carries among its resources, used
// until a newer one has been downloaded into the cache, or again after a downloaded copy proved bad.
//
// Usage: vantorell-mapping-list-dump OUTPUT

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }

    // Only SDL's compiled-in mappings: nothing from the environment of whoever builds the program.
    SDL_SetHintWithPriority(SDL_HINT_GAMECONTROLLERCONFIG, "", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_GAMECONTROLLERCONFIG_FILE, "", SDL_HINT_OVERRIDE);
    if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
        std::fprintf(stderr, "SDL_Init(SDL_INIT_GAMECONTROLLER) failed: %s\n", SDL_GetError());
        return 1;
    }

    std::string list = "# Game controller mappings: SDL's own list, as the program carries it.\n";
    const std::string platformField = std::string("platform:") + SDL_GetPlatform();
    int written = 0;
    const int count = SDL_GameControllerNumMappings();
    for (int i = 0; i < count; i++) {
        char* mapping = SDL_GameControllerMappingForIndex(i);
        if (mapping == nullptr) {
            continue;
        }
        std::string line = mapping;
        SDL_free(mapping);
        // A list line names its platform and ends with a comma (a loader only takes a platform field
        // that a comma ends); SDL leaves both out of some of its own.
        if (line.back() != ',') {
            line += ',';
        }
        if (line.find("platform:") == std::string::npos) {
            line += platformField + ',';
        }
        list += line + '\n';
        written++;
    }
    SDL_Quit();

    if (written == 0) {
        std::fprintf(stderr, "SDL has no game-controller mappings to write\n");
        return 1;
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    const bool complete = std::fwrite(list.data(), 1, list.size(), out) == list.size();
    if (std::fclose(out) != 0 || !complete) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
