#include "common/spectate.h"

#include <cstring>
#include <iterator>

#include "common/info.h"

namespace {

// The weapon names a stock client's weapon keys send with "use", in key order.
constexpr const char* kWeapons[] = {
    "Blaster", "Shotgun", "Super Shotgun", "Machinegun", "Chaingun",
    "Grenade Launcher", "Rocket Launcher", "HyperBlaster", "Railgun", "BFG10K",
};

} // namespace

int WeaponNumber(const char* args)
{
    if (!args)
        return 0;
    char text[64];
    size_t n = strnlen(args, sizeof text);
    if (n >= sizeof text)
        return 0;
    memcpy(text, args, n);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    text[n] = 0;
    const char* word = text;
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        text[n - 1] = 0;
        word = text + 1;
    }
    for (int i = 0; i < int(std::size(kWeapons)); i++)
        if (Q_stricmp(word, kWeapons[i]) == 0)
            return i + 1;
    return 0;
}
