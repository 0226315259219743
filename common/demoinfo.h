// What a server browser is told about the recording being played: its
// position and length as a clock, and the names of its players. Both
// deliverables publish these in their server info.
#pragma once
#include <cstddef>
#include <cstdint>

struct DemoState;

// Longest value a server info key takes here.
inline constexpr size_t DEMOINFO_MAX_VALUE = 63;

// "pos/length" as m:ss/m:ss, from counts of blocks (ten a second of the recording).
void DemoInfo_Time(char* out, size_t size, int64_t played, int64_t total);
// The names of the players the recording shows, joined by commas; cut at a
// name, with "+N" for the names left out, within DEMOINFO_MAX_VALUE characters.
void DemoInfo_Players(char* out, size_t size, const DemoState* ds);
