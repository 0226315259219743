// How a spectator moves between timelines: its replay commands done at the
// frame tick (back and ahead to a timeline of its own, joined with others at
// the same moment; hold and its release; golive), what it is shown when it
// lands (the moment whole as a seek gives it, or a sign-on to another level
// on the same connection), and its return to the shared timeline.
#pragma once
#include "server/core/timeline.h"

// The client's replay commands since the last frame, in the order their
// meaning needs: a return to the shared timeline, the move, the hold.
void Moves_Run(Client* cl);
// Whether they can be done without restoring or copying a demo state (a
// tick that has spent its time on commands leaves the others for the next).
bool Moves_Cheap(const Client* cl);
// The client through the sign-on again, in place (its timeline went on to
// another level).
void Moves_SignOnAgain(Client* cl);
// The client of timeline `from` (which cannot go on) onto the shared one.
void Moves_ToShared(Client* cl, const Timeline* from);
