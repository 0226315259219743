// The followed player's own body: a spectator at a recorded player's eye is
// never sent that body (the entity list each client gets is checked against
// the followed player's number every frame), while spectators elsewhere
// still see it.
#include "common/dm2.h"
#include "tests/e2e/playback_ref.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

struct Watcher {
    int follow;       // recorded player, numbered from 1 as `player` takes it; 0 for nobody
    bool locked;      // at the player's eye (lockpos), else the chase camera
};

struct Seen {
    int frames = 0;        // frames the body was in the recording while this spectator followed its player
    int body_sent = 0;     // of those, frames its client got the body under any number but its own
};

class Body : public GameTest {
protected:
    // Plays the recording with the spectators and checks each one's entity
    // list every frame: a locked one never holds its player's body (under
    // the body's number, or another spectator's that carries it).
    std::vector<Seen> Watch(const std::string& demo, const std::vector<Watcher>& watchers, int frames)
    {
        std::vector<Seen> seen(watchers.size());
        EXPECT_TRUE(Start(demo)) << host->LastError();
        std::vector<int> slots;
        for (size_t i = 0; i < watchers.size(); i++)
            slots.push_back(Join("w" + std::to_string(i)));
        host->Frames(3);
        for (size_t i = 0; i < watchers.size(); i++) {
            host->Command(slots[i], "player " + std::to_string(watchers[i].follow));
            if (!watchers[i].locked)
                host->Command(slots[i], "lockpos");
        }
        const int offset = MaxClients();
        for (int f = 0; f < frames && host->Running(); f++) {
            host->Frame();
            for (size_t i = 0; i < watchers.size(); i++) {
                const Watcher& w = watchers[i];
                if (w.follow == 0)
                    continue;
                const int body = bodies[size_t(w.follow - 1)];
                const edict_t* mirror = Ent(body + offset);
                const gamehost::ClientView& view = host->Client(slots[i]).view;
                bool got = false;
                for (const auto& [n, s] : view.entities) {
                    if (n == slots[i] + 1)
                        continue; // its own entity: never drawn by its client
                    got |= n == body + offset ||
                           (n <= offset && s.modelindex == mirror->s.modelindex && SameOrigin(s, mirror->s));
                }
                if (w.locked) {
                    EXPECT_FALSE(got) << demo << ": spectator " << i << " locked on player " << w.follow
                                      << " got its body in frame " << f;
                }
                // Frames in which the recording shows the body: sent to
                // somebody, under its own number or a carrier's.
                bool shown = mirror->inuse && mirror->s.modelindex && !(mirror->svflags & SVF_NOCLIENT);
                for (int c = 1; c <= offset && !shown; c++)
                    shown = Ent(c)->s.modelindex == mirror->s.modelindex && SameOrigin(Ent(c)->s, mirror->s);
                if (shown) {
                    seen[i].frames++;
                    seen[i].body_sent += got;
                }
            }
            if (HasFailure())
                break;
        }
        return seen;
    }

    static bool SameOrigin(const EntityState& a, const EntityState& b)
    {
        for (int k = 0; k < 3; k++)
            if (a.origin[k] != b.origin[k])
                return false;
        return true;
    }

    std::vector<int> bodies; // each recorded player's own entity, by its recorded number
};

TEST_F(Body, ALockedSpectatorIsNeverSentItsPlayersBody)
{
    struct Case {
        const char* demo;
        int body; // the recording player's entity
    } cases[] = {{kRanger, 1}, {kShort, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        NewHost();
        bodies = {c.body};
        // Alone, with a chase camera beside it, and two at the same eye.
        Watch(c.demo, {{1, true}}, 200);
        NewHost();
        const auto pair = Watch(c.demo, {{1, true}, {1, false}}, 200);
        EXPECT_GT(pair[1].body_sent, pair[1].frames * 9 / 10) << "the chase camera shows the body the other looks out of";
        NewHost();
        Watch(c.demo, {{1, true}, {1, true}, {1, false}}, 200);
        if (HasFailure())
            return;
    }
}

TEST_F(Body, RelayPlayersBodiesAreHiddenFromTheirOwnViewers)
{
    ASSERT_TRUE(tree.Link("maps/sample.bsp", cinetest::SamplePath("maps/sample.bsp")));
    ASSERT_TRUE(tree.Link("demos/sample.rla", cinetest::SamplePath("demos/sample.rla")));
    bodies = {1, 2, 3, 4};
    const auto seen = Watch("sample.rla", {{1, true}, {2, true}, {2, false}, {4, true}}, 300);
    EXPECT_GT(seen[2].frames, 90);
    EXPECT_GT(seen[2].body_sent, seen[2].frames * 9 / 10) << "runner2's chase camera shows runner2";
}

TEST_F(Body, AServerRecordingHidesNothing)
{
    // Nobody can be followed in a server's own recording: every recorded
    // entity the host has is sent as it is.
    const e2e::RefDemo ref(cinetest::FixturePath(std::string("demos/") + kServer));
    ASSERT_TRUE(Start(kServer));
    const int a = Join("a"), b = Join("b");
    host->Command(a, "player 1");
    host->Frames(30);
    for (int e : host->SentEntities())
        EXPECT_FALSE(Ent(e)->svflags & SVF_NOCLIENT);
    EXPECT_EQ(Ent(a + 1)->s.modelindex, 0);
    EXPECT_EQ(Ent(b + 1)->s.modelindex, 0);
    int players = 0;
    for (int e : host->SentEntities())
        players += e > MaxClients() && e <= MaxClients() + 4;
    EXPECT_GT(players, 0) << "the recorded players' bodies are there";
}

TEST_F(Body, UnlockingShowsTheBodyAgain)
{
    ASSERT_TRUE(Start(kRanger));
    const int a = Join("a");
    const int offset = MaxClients();
    host->Frames(20);
    EXPECT_TRUE(Ent(1 + offset)->svflags & SVF_NOCLIENT);
    EXPECT_EQ(host->Client(a).view.entities.count(1 + offset), 0u);
    host->Command(a, "lockpos");
    host->Frames(2);
    EXPECT_FALSE(Ent(1 + offset)->svflags & SVF_NOCLIENT) << "the chase camera shows the player";
    host->Command(a, "lockpos");
    const int b = Join("b");
    host->Command(b, "lockpos"); // b chases the same player
    host->Frames(2);
    // a alone at the eye: its own entity carries the body for b.
    EXPECT_EQ(Ent(a + 1)->s.modelindex, Ent(1 + offset)->s.modelindex);
    EXPECT_EQ(host->Client(b).view.entities.count(a + 1), 1u);
    host->Disconnect(a);
    host->Frames(2);
    EXPECT_FALSE(Ent(1 + offset)->svflags & SVF_NOCLIENT) << "nobody at the eye any more";
    EXPECT_EQ(host->Client(b).view.entities.count(a + 1), 0u);
}

} // namespace
} // namespace gametest
