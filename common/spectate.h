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

// The recorded body a spectator must not be sent: the followed player's own,
// when the spectator stands at that player's eye (its settings `flags`,
// following recorded player `followed`, -1 for nobody). Its entity number
// in the recording, or -1 for none.
int SpectatorHiddenBody(const DemoState* ds, int flags, int followed);
