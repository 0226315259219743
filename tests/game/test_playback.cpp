// Real recordings of base1 played in the host: the recorded entities mirrored
// maxclients higher, a spectator locked on the recording player seeing what
// that player recorded, and the recorded events re-sent with host numbers to
// the spectators that can see or hear them.
#include <cmath>

#include "common/dm2_events.h"
#include "common/dm2_walk.h"
#include "tests/e2e/playback_ref.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// The recorded state as the host sends it: number moved, everything else kept.
void ExpectMirrored(const EntityState& got, const EntityState& want, int offset)
{
    // Client entities take the numbers up to maxclients, so with 8 of them recorded entity 1
    // becomes host entity 9.
    EXPECT_EQ(got.number, want.number + offset);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(got.origin[k], want.origin[k]) << want.number;
        EXPECT_EQ(got.angles[k], want.angles[k]) << want.number;
        EXPECT_EQ(got.old_origin[k], want.old_origin[k]) << want.number;
    }
    EXPECT_EQ(got.modelindex, want.modelindex) << want.number;
    EXPECT_EQ(got.modelindex2, want.modelindex2) << want.number;
    EXPECT_EQ(got.modelindex3, want.modelindex3) << want.number;
    EXPECT_EQ(got.modelindex4, want.modelindex4) << want.number;
    EXPECT_EQ(got.frame, want.frame) << want.number;
    EXPECT_EQ(got.skinnum, want.skinnum) << want.number;
    EXPECT_EQ(got.effects, want.effects) << want.number;
    EXPECT_EQ(got.renderfx, want.renderfx) << want.number;
    EXPECT_EQ(got.solid, want.solid) << want.number;
    EXPECT_EQ(got.sound, want.sound) << want.number;
    EXPECT_EQ(got.event, want.event) << want.number;
}

// A spectator locked on the recording player: the recorded view, frozen at its eye.
void ExpectLockedView(const PlayerState& got, const PlayerState& want)
{
    // The cast relies on pmove_state_t standing at the very start of PlayerState.
    const auto* g = reinterpret_cast<const pmove_state_t*>(&got);
    const auto* w = reinterpret_cast<const pmove_state_t*>(&want);
    EXPECT_EQ(g->pm_type, PM_FREEZE);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(g->origin[k], w->origin[k]);
        EXPECT_EQ(g->velocity[k], w->velocity[k]);
        EXPECT_EQ(got.viewangles[k], want.viewangles[k]);
        EXPECT_EQ(got.viewoffset[k], want.viewoffset[k]);
        EXPECT_EQ(got.kick_angles[k], want.kick_angles[k]);
        EXPECT_EQ(got.gunangles[k], want.gunangles[k]);
        EXPECT_EQ(got.gunoffset[k], want.gunoffset[k]);
        // delta_angles make the client show exactly viewangles whatever it sends.
        EXPECT_NEAR(std::remainder(g->delta_angles[k] * 360.0 / 65536 - want.viewangles[k], 360.0), 0.0, 0.01);
    }
    EXPECT_EQ(g->pm_flags, w->pm_flags);
    EXPECT_EQ(g->pm_time, w->pm_time);
    EXPECT_EQ(g->gravity, w->gravity);
    EXPECT_EQ(got.gunindex, want.gunindex);
    EXPECT_EQ(got.gunframe, want.gunframe);
    // A recorded 0 is shown as 1 and 170 as 90. A spectator's own fov follows another rule, where
    // 200 becomes 160.
    EXPECT_EQ(got.fov, want.fov < 1 ? 1 : want.fov > 160 ? 90 : want.fov);
    EXPECT_EQ(got.rdflags, want.rdflags);
    for (int i = 0; i < MAX_STATS; i++) {
        // These two depend on the spectator's own menus and tint setting, so they can differ from
        // the recording.
        if (i != STAT_LAYOUTS && i != STAT_FLASHES) {
            EXPECT_EQ(got.stats[i], want.stats[i]) << "stat " << i;
        }
    }
    EXPECT_EQ(got.stats[STAT_FLASHES], 0) << "no tint by default";
    for (float b : got.blend)
        EXPECT_EQ(b, 0);
}

struct Playback : GameTest {
    // Plays the whole recording with one locked spectator and checks every frame.
    void PlayAndCompare(const char* demo, bool spectator_follows)
    {
        e2e::RefDemo ref(cinetest::FixturePath(std::string("demos/") + demo));
        ASSERT_GT(ref.frames.size(), 100u);
        ASSERT_TRUE(Start(demo));
        const int slot = Join();
        ASSERT_EQ(slot, 0);
        const int offset = MaxClients();
        const int body = DM2_PlayerEntity(ref.ds.get(), 0);
        int culled = 0, kept = 0;
        for (const auto& [n, frame] : ref.frames) {
            host->Frame();
            ASSERT_TRUE(host->Running()) << host->LastError();
            // Every recorded entity, and only those, is sent by the host;
            // the body the spectator looks out of is not. Present entities
            // with nothing to show are not sent by a host.
            std::vector<int> want;
            for (const EntityState& e : frame.present)
                if ((e.modelindex || e.effects || e.sound || e.event) && (!spectator_follows || e.number != body))
                    want.push_back(e.number + offset);
            std::vector<int> sent;
            for (int e : host->SentEntities())
                if (e > offset)
                    sent.push_back(e);
            ASSERT_EQ(sent, want) << "frame " << n;
            for (const EntityState& e : frame.present)
                ExpectMirrored(Ent(e.number + offset)->s, e, offset);
            if (spectator_follows) {
                EXPECT_EQ(host->Client(slot).view.entities.count(body + offset), 0u) << "frame " << n;
            }

            const gamehost::ClientView& view = host->Client(slot).view;
            if (spectator_follows)
                ExpectLockedView(view.ps, frame.ps[0]);
            for (const auto& [num, s] : view.entities) {
                if (num <= offset)
                    continue;
                EXPECT_TRUE(std::find(want.begin(), want.end(), num) != want.end()) << num;
                kept++;
            }
            culled += int(want.size()) - int(view.entities.size());
            if (HasFailure())
                return;
        }
        RecordProperty("culled", culled);
        RecordProperty("kept", kept);
        // The recording player saw these entities; from the same eye the host shows nearly all.
        if (spectator_follows) {
            EXPECT_LT(culled, kept / 20) << culled << " of " << kept + culled << " recorded entities not shown";
        }
    }
};

TEST_F(Playback, ClientRecordingIsMirroredAndTheLockedViewIsTheRecordedOne)
{
    PlayAndCompare(kRanger, true);
}

TEST_F(Playback, ShortClientRecordingOfAnotherPlayerSlot)
{
    PlayAndCompare(kShort, true);
}

TEST_F(Playback, ServerRecordingIsMirroredFrameByFrame)
{
    PlayAndCompare(kServer, false);
}

TEST_F(Playback, BaselinesAreShownAtTheSpawn)
{
    auto header = cinetest::ReadDemoHeader(cinetest::FixturePath(std::string("demos/") + kRanger));
    ASSERT_TRUE(Start(kRanger));
    int shown = 0;
    // Entity 0 is the world. The upper bound keeps the shifted number inside the table: with 8
    // clients n stops at 1015, and 1015 + 8 = 1023.
    for (int n = 1; n < MAX_EDICTS - MaxClients(); n++) {
        const EntityState& b = header.state->baseline.entities[n];
        if (!b.modelindex)
            continue;
        shown++;
        EXPECT_EQ(Ent(n + MaxClients())->s.modelindex, b.modelindex);
        EXPECT_EQ(Ent(n + MaxClients())->s.origin[0], b.origin[0]);
        EXPECT_FALSE(Ent(n + MaxClients())->svflags & SVF_NOCLIENT);
    }
    EXPECT_EQ(shown, 56) << "the fixture's baselines with a model";
    // No frame has run and nobody has joined, so these come from the spawn itself, and equal
    // counts mean nothing else is sent.
    EXPECT_EQ(int(host->SentEntities().size()), shown);
}

// The recorded events of one block, as a spectator at `eye` should receive them.
struct ExpectedEvents {
    DemoState* ds;
    gamehost::Host* host;
    const float* eye;
    int offset;
    int body;    // the recording player's body, by its recorded number
    int body_as; // the number this spectator knows that body by
    // Messages in recorded order, compared with the client's byte for byte.
    std::vector<gametest::Bytes> out;
};

int Expect(const DM2Message* m, void* user)
{
    auto* x = static_cast<ExpectedEvents*>(user);
    const DemoFrame* f = DM2_CurrentFrame(x->ds);
    auto translate = [x](int n) { return n == 0 ? 0 : n == x->body ? x->body_as : n + x->offset; };
    switch (m->id) {
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2:
        if (x->host->InPVS(x->eye, f->entities[m->entity].origin))
            x->out.push_back(Msg([&](Block* o) {
                WriteByte(o, m->id);
                WriteShort(o, translate(m->entity));
                WriteByte(o, m->flash);
            }));
        break;
    case SVC_TEMP_ENTITY:
        if (x->host->InPVS(x->eye, m->te.pos1)) {
            TempEntity te = m->te;
            te.entity = int16_t(translate(te.entity));
            te.dest_entity = int16_t(translate(te.dest_entity));
            x->out.push_back(Msg([&](Block* o) {
                WriteByte(o, m->id);
                DM2_WriteTempEntity(o, &x->ds->serverdata, &te);
            }));
        }
        break;
    case SVC_SOUND: {
        float pos[3];
        if (m->has_pos) {
            memcpy(pos, m->pos, sizeof pos);
        } else if (m->entity) {
            memcpy(pos, f->entities[m->entity].origin, sizeof pos);
        } else {
            const int16_t* o = x->ds->players[0].ps[x->ds->current_frame & UPDATE_MASK].origin;
            for (int k = 0; k < 3; k++)
                pos[k] = o[k] * 0.125f;
        }
        if (x->host->InPHS(x->eye, pos))
            x->out.push_back(Msg([&](Block* o) {
                WriteByte(o, m->id);
                // Placed where it is heard.
                DM2_WriteSound(o, m->sound, translate(m->entity), m->channel, pos, 1, m->volume, m->attenuation,
                               m->time_offset);
            }));
        break;
    }
    case SVC_PRINT:
        x->out.push_back(Msg([&](Block* o) {
            WriteByte(o, m->id);
            WriteByte(o, m->level);
            WriteString(o, m->text);
        }));
        break;
    case SVC_CENTERPRINT:
        x->out.push_back(Msg([&](Block* o) {
            WriteByte(o, m->id);
            WriteString(o, m->text);
        }));
        break;
    default:
        break;
    }
    return 0;
}

TEST_F(Playback, EventsGoWithHostNumbersToSpectatorsWhoCanSeeOrHearThem)
{
    const DemoFile demo = DemoFile::Load(kRanger);
    auto header = cinetest::ReadDemoHeader(cinetest::FixturePath(std::string("demos/") + kRanger));
    std::vector<DemoPlayer> players(1);
    header.state->players = players.data();
    header.state->num_players = 1;
    DM2Walk walk;
    DM2_WalkInit(&walk, header.state.get());

    ASSERT_TRUE(Start(kRanger));
    // One spectator locked on the player, one flying free at the spawn point.
    const int locked = Join("Locked");
    const int free = Join("Free");
    host->Command(free, "player 0");
    const int offset = MaxClients();
    std::map<int, int> count[2];
    std::vector<Bytes> got[2], want_all[2];
    int recorded_flashes = 0, own_flashes = 0, translated_sounds = 0;
    for (size_t i = 0; i < demo.frames.size(); i++) {
        float eyes[2][3];
        memcpy(eyes[0], Ent(locked + 1)->s.origin, sizeof eyes[0]);
        memcpy(eyes[1], Ent(free + 1)->s.origin, sizeof eyes[1]);
        ClearMessages(locked);
        ClearMessages(free);
        // The locked spectator hears the body it looks out of as its own;
        // the other one knows that body by the locked one's entity, which
        // carries it once the locked view has been built.
        const int body = DM2_PlayerEntity(header.state.get(), 0);
        const int carrier = Ent(locked + 1)->s.modelindex ? locked + 1 : body + offset;
        host->Frame();
        for (int c = 0; c < 2; c++)
            EXPECT_EQ(host->Client(c).view.entities.count(body + offset), 0u) << "block " << i + 1;

        std::vector<ExpectedEvents> want;
        for (int c = 0; c < 2; c++) {
            ExpectedEvents x{header.state.get(), host.get(), eyes[c], offset, body, c == locked ? locked + 1 : carrier, {}};
            want.push_back(x);
        }
        // Each block is walked once; the expectations of both spectators are made from it.
        Bytes block = demo.frames[i];
        Block b;
        BlockInit(&b, block.data(), block.size());
        b.length = block.size();
        struct Both {
            std::vector<ExpectedEvents>* w;
        } both{&want};
        ASSERT_EQ(DM2_WalkBlock(&walk, &b,
                                [](const DM2Message* m, void* u) {
                                    for (auto& x : *static_cast<Both*>(u)->w)
                                        Expect(m, &x);
                                    return 0;
                                },
                                &both),
                  0);
        for (int c = 0; c < 2; c++) {
            for (const auto& m : host->Client(c).messages) {
                const int id = m.id();
                if (id == SVC_MUZZLEFLASH || id == SVC_MUZZLEFLASH2 || id == SVC_TEMP_ENTITY || id == SVC_SOUND ||
                    id == SVC_PRINT || id == SVC_CENTERPRINT) {
                    EXPECT_EQ(m.reliable, 0);
                    got[c].push_back(m.bytes);
                    count[c][id]++;
                }
            }
            want_all[c].insert(want_all[c].end(), want[size_t(c)].out.begin(), want[size_t(c)].out.end());
        }
        for (const auto& m : host->Client(locked).messages) {
            if (m.id() == SVC_MUZZLEFLASH || m.id() == SVC_MUZZLEFLASH2) {
                recorded_flashes++;
                const int n = m.bytes[1] | m.bytes[2] << 8;
                own_flashes += n == locked + 1;
                EXPECT_TRUE(n == locked + 1 || n > offset) << "a demo entity, moved up, or the spectator's own";
            }
            if (m.id() == SVC_SOUND && (m.bytes[1] & SOUND_ENTITY))
                translated_sounds++;
        }
    }
    // What each spectator got is what it should, in order: the prints all
    // of them (one that finds no room in a datagram waits for the next), the
    // other events but those held back where a frame left no room for them
    // (where the view moved to the intermission).
    for (int c = 0; c < 2; c++) {
        auto prints = [](const std::vector<Bytes>& v) {
            std::vector<Bytes> out;
            for (const Bytes& m : v)
                if (m[0] == SVC_PRINT || m[0] == SVC_CENTERPRINT)
                    out.push_back(m);
            return out;
        };
        EXPECT_EQ(prints(got[c]), prints(want_all[c])) << "spectator " << c;
        size_t matched = 0;
        for (size_t w = 0; w < want_all[c].size() && matched < got[c].size(); w++)
            matched += want_all[c][w] == got[c][matched];
        EXPECT_EQ(matched, got[c].size()) << "spectator " << c << ": nothing else, nothing out of order";
        EXPECT_GE(got[c].size() * 100, want_all[c].size() * 99) << "spectator " << c;
    }
    // The locked spectator stands where the recording player saw and heard everything.
    EXPECT_GT(recorded_flashes, 250);
    EXPECT_GT(own_flashes, 20) << "the recording player's own shots, heard as the spectator's own";
    EXPECT_GT(translated_sounds, 100);
    EXPECT_EQ(count[0][SVC_PRINT], 57) << "prints reach every spectator";
    EXPECT_EQ(count[1][SVC_PRINT], 57);
    EXPECT_GT(count[0][SVC_TEMP_ENTITY], 700) << "of 918 recorded";
    EXPECT_LT(count[1][SVC_TEMP_ENTITY], count[0][SVC_TEMP_ENTITY]) << "the free spectator is elsewhere";
}

} // namespace
} // namespace gametest
