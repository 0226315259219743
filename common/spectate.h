// What both deliverables mean by a spectator's settings and weapon keys.
#pragma once

struct DemoState;
struct PlayerState;

// Spectator settings: bits of a per-client flags word.
inline constexpr int SF_LOCKPOS = 0x01;    // stand at the followed player's position
inline constexpr int SF_LOCKVIEW = 0x02;   // view bound to the followed player
inline constexpr int SF_CHASEVIEW = 0x04;  // the chase camera turns with the followed player's view
inline constexpr int SF_STATUSBAR = 0x10;  // the demo's status bar, the player's gun and statistics
inline constexpr int SF_LAYOUT = 0x20;     // the followed player's layouts
inline constexpr int SF_TINT = 0x80;       // the followed player's screen blend
inline constexpr int SF_DIRECTOR = 0x100;  // follows whom the director picks
inline constexpr int SF_DIRECTOR_LINE = 0x200; // is told why the director cut ("Director: ...")

// Number 1..10 of the weapon a stock client's weapon key names with "use"
// (Blaster 1 ... BFG10K 10, case-insensitive), 0 for anything else. Trailing
// blanks and one pair of enclosing quotes, which a typed command may carry,
// are not part of the name.
int WeaponNumber(const char* args);

// The view of a spectator who follows a recorded player, from that player's
// state `rec` and the spectator's settings: at the player's position its
// movement and (with lock view) its view angles, kick and field of view,
// frozen; elsewhere (at `origin`, the spectator's own position) no movement
// of its own and, with lock view, the view turned toward the player; the gun
// and every statistic but the layout one with the status bar, none without.
// The layout statistic and the screen tint are the caller's.
void SpectatorView(PlayerState* ps, const PlayerState* rec, int flags, const float origin[3]);

// The view from a player's body, for a recording that holds no state of that
// player's own (a server's recording): at its eye (the stock view height,
// lower when its box is a crouching one), looking where the body faces (a
// body carries a third of the view's pitch), a field of view of 90; no gun,
// no statistics. False when the current frame does not hold the body.
bool BodyView(const DemoState* ds, int slot, PlayerState* out);

// The body of recorded player `followed` (-1 for nobody): its entity number
// in the recording, or -1 for none. In a server's own recording the players
// are followed by their client slots, and slot n's body is entity n + 1.
int FollowedPlayerBody(const DemoState* ds, int followed);
// The recorded body a spectator must not be sent: the followed player's own,
// when the spectator stands at that player's eye (its settings `flags`,
// following recorded player `followed`, -1 for nobody); -1 for none.
int SpectatorHiddenBody(const DemoState* ds, int flags, int followed);
