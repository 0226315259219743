// The match as the web side shows it, kept by the main loop: every frag of
// the recording playing, with when and where it happened, read from the
// obituaries (common/obituary) by whichever reader gets to a block first,
// the key frame builder running ahead of playback or playback itself; and
// the frag count at the playback position, right after seeks too.
#pragma once
#include <cstdint>

#include "common/obituary.h"

struct DemoState;

struct MatchFrag {
    int64_t at;          // playback position once its block was played
    Obituary ob;         // victim -1: the level changed here (the count starts over)
    bool placed;
    float pos[3];        // where the victim was
};

// A new recording: nothing logged.
void Match_Reset();
// A medium-level print of the block that leaves the position at `at`, read
// by either reader with its own state; a second copy of the same line in
// one block (relay recordings send one per recorded player) counts once.
void Match_Print(int64_t at, const char* text, const DemoState* ds);
// Everything up to position `at` has been read by one of the readers.
void Match_Read(int64_t at);
// The count starts over at `at` (a new level).
void Match_Level(int64_t at);

// Moves the count to the position: frags logged for blocks passed since the
// last call are applied one by one and handed to `passed` (when the move is
// a short step forward, as playback makes), any other move recounts from the
// start of the log.
void Match_Advance(int64_t position, void (*passed)(const MatchFrag& f));
const MatchScore* Match_Score();
// Frags logged (diagnostics and tests).
int64_t Match_Logged();
