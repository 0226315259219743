// What both deliverables mean by a spectator's settings and weapon keys.
#pragma once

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
