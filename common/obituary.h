// What a recording says about the match itself, read the same way by every
// part that shows or judges it (the web side, the director, match pictures):
// who killed whom and how, from the obituary prints of the stock game; the
// running frag count those imply; deaths, pain and shots from its sounds and
// muzzle flashes (a server's own recording has no prints); and where a player
// is in the current frame, and with what powerups.
// Pure: no printing, no allocation, no globals.
#pragma once
#include <cstdint>

#include "common/dm2.h"

// Client slots a recording names players in (configstrings CS_PLAYERSKINS + slot).
inline constexpr int MAX_MATCH_SLOTS = 256;

// Means of death, numbered as the stock game numbers them.
enum : int {
    MOD_UNKNOWN, MOD_BLASTER, MOD_SHOTGUN, MOD_SSHOTGUN, MOD_MACHINEGUN, MOD_CHAINGUN,
    MOD_GRENADE, MOD_G_SPLASH, MOD_ROCKET, MOD_R_SPLASH, MOD_HYPERBLASTER, MOD_RAILGUN,
    MOD_BFG_LASER, MOD_BFG_BLAST, MOD_BFG_EFFECT, MOD_HANDGRENADE, MOD_HG_SPLASH, MOD_WATER,
    MOD_SLIME, MOD_LAVA, MOD_CRUSH, MOD_TELEFRAG, MOD_FALLING, MOD_SUICIDE, MOD_HELD_GRENADE,
    MOD_EXPLOSIVE, MOD_BARREL, MOD_BOMB, MOD_EXIT, MOD_SPLASH, MOD_TARGET_LASER,
    MOD_TRIGGER_HURT, MOD_HIT, MOD_TARGET_BLASTER, MOD_COUNT
};

struct Obituary {
    int victim;  // client slot of the player who died
    int killer;  // client slot of the player who killed (== victim for a suicide), -1 for the world
    int mod;     // MOD_*; MOD_UNKNOWN when the line names a killer in words the stock game does not use
};

// Reads one print (its text as recorded; obituaries are the stock game's
// medium-level prints, level 1) as an obituary, the players named by the
// recording's player configstrings ("name\\model/skin"). Names are matched
// whole, the longest first, so "Oni" never stands for "Onion". A line that
// starts with a player's name and names a second player after it, in words
// the stock game does not use (a mod's), still counts as that player's frag.
// False when the line is no obituary.
bool Obituary_Parse(const char* text, const DemoState* ds, Obituary* out);

// A short lower-case name of a means of death ("railgun", "rocket splash",
// "lava", ...); "unknown" for MOD_UNKNOWN and anything out of range.
const char* Obituary_ModName(int mod);

// The frag count of each client slot as the stock deathmatch rules keep it:
// a kill gives the killer one, a death by one's own hand or the world takes
// one away. `deaths` counts every death.
struct MatchScore {
    int32_t frags[MAX_MATCH_SLOTS];
    int32_t deaths[MAX_MATCH_SLOTS];
};
void Score_Clear(MatchScore* s);
void Score_Apply(MatchScore* s, const Obituary* o);

// The name part of a player configstring, cut to `size` - 1 characters;
// empty for a slot out of range or nobody.
void Match_PlayerName(const DemoState* ds, int slot, char* out, int size);

// Where the player of client slot `slot` is in the current frame: from its
// recorded player state when the recording holds one (a client recording's
// recorder, every player of a relay recording), else from its body (entity
// slot + 1) when the frame holds it. Origin in map units; angles pitch, yaw,
// roll in degrees. False when the frame has neither.
bool Match_PlayerPlace(const DemoState* ds, int slot, float origin[3], float angles[3]);
// Whether that place is one in the match: false at the intermission, when
// the game freezes the players' views (recorded state) and hides their
// bodies (no model) at the intermission point, and when there is no place.
bool Match_PlayerInPlay(const DemoState* ds, int slot);

// Whether that player is dead in the current frame, as its recorded player
// state tells (the stock movement types of a dead and of a gibbed player):
// MATCH_DEAD or MATCH_ALIVE; MATCH_LIFE_UNKNOWN when the recording holds no
// state of that player (a server's recording: only its body).
enum : int { MATCH_LIFE_UNKNOWN = -1, MATCH_ALIVE = 0, MATCH_DEAD = 1 };
int Match_PlayerLife(const DemoState* ds, int slot);

// The client slot whose body entity `entity` is (slot + 1, a slot with a
// name), -1 for any other entity.
int Match_BodySlot(const DemoState* ds, int entity);

// What a recorded sound says: the stock game plays a dying player's
// "*deathN.wav" ("misc/udeath.wav" when the body is gibbed) and a hurt one's
// "*painNN_M.wav" on that player's body. `entity` is the sound's entity, 0
// for the recording client's own (`target`: the relay player the message is
// for, -1 none); *slot gets the player's slot for a death or pain.
enum : int { MATCH_SOUND_OTHER = 0, MATCH_SOUND_DEATH = 1, MATCH_SOUND_PAIN = 2 };
int Match_SoundKind(const DemoState* ds, int sound, int entity, int target, int* slot);

// The slot of the player a muzzle flash (SVC_MUZZLEFLASH) shows firing; -1
// for another entity's, and for the flashes of logging in and out and of
// respawning, which are no shots.
int Match_Shot(const DemoState* ds, int entity, int flash);

// Effects (EF_*) of the player's body in the current frame, 0 when the frame
// does not hold it; the powerups among them are in MATCH_POWERUPS.
inline constexpr int32_t EF_QUAD = 0x00008000, EF_PENT = 0x00010000, EF_FLAG1 = 0x00040000,
                         EF_FLAG2 = 0x00080000, EF_DOUBLE = 0x08000000, EF_HALF_DAMAGE = 0x40000000;
inline constexpr int32_t MATCH_POWERUPS = EF_QUAD | EF_PENT | EF_DOUBLE | EF_HALF_DAMAGE | EF_FLAG1 | EF_FLAG2;
int32_t Match_PlayerEffects(const DemoState* ds, int slot);

// The players a spectator can follow in the current frame, as a set of 256
// bits: in a relay recording its connected set; in a server's recording the
// named slots whose bodies the frame holds; none in any other.
void Match_Followable(const DemoState* ds, uint8_t set[MAX_RELAY_PLAYERS / 8]);
