/*
 * Turns the game's printed death lines into victim, killer and means of death, keeps score from
 * them, and answers questions about players from the decoded recording. Obituary_Parse finds names
 * by comparing the text with the player configstrings, so it needs the state as it stood when the
 * line was printed; its result goes to Score_Apply. The Match_ functions share two conventions:
 * client slot s is entity s + 1, and a stored frame counts only if its number equals
 * current_frame. Nothing is kept between calls; the caller owns the demo state and the score.
 */
#include "common/obituary.h"

#include <cstring>

#include "common/dm2_walk.h"

namespace {

// The stock game's obituaries: "<victim> <message>." for deaths by one's own
// hand or the world, "<victim> <message> <killer><tail>" for kills.
struct Alone {
    // What follows the victim's name and a space, without the closing full stop.
    const char* message;
    int mod;
    bool self;  // by one's own hand (else the world's)
};
// A message has to match the whole rest of the line, so the order of the entries does not matter.
constexpr Alone kAlone[] = {
    {"suicides", MOD_SUICIDE, true},
    {"tried to put the pin back in", MOD_HELD_GRENADE, true},
    {"tripped on his own grenade", MOD_G_SPLASH, true},
    {"tripped on her own grenade", MOD_G_SPLASH, true},
    {"tripped on its own grenade", MOD_G_SPLASH, true},
    {"blew himself up", MOD_R_SPLASH, true},
    {"blew herself up", MOD_R_SPLASH, true},
    {"blew itself up", MOD_R_SPLASH, true},
    {"should have used a smaller gun", MOD_BFG_BLAST, true},
    {"killed himself", MOD_SUICIDE, true},
    {"killed herself", MOD_SUICIDE, true},
    {"killed itself", MOD_SUICIDE, true},
    {"cratered", MOD_FALLING, false},
    {"was squished", MOD_CRUSH, false},
    {"sank like a rock", MOD_WATER, false},
    {"melted", MOD_SLIME, false},
    {"does a back flip into the lava", MOD_LAVA, false},
    {"blew up", MOD_EXPLOSIVE, false},
    {"found a way out", MOD_EXIT, false},
    {"saw the light", MOD_TARGET_LASER, false},
    {"got blasted", MOD_TARGET_BLASTER, false},
    {"was in the wrong place", MOD_TRIGGER_HURT, false},
    {"died", MOD_UNKNOWN, false},
};

struct Kill {
    const char* message;
    // What follows the killer's name, apostrophe included; empty when the line ends with the name.
    const char* tail;
    int mod;
};
// Tails repeat ("'s rocket", "'s BFG"), so it is the message that tells the entries apart.
constexpr Kill kKills[] = {
    {"was blasted by", "", MOD_BLASTER},
    {"was gunned down by", "", MOD_SHOTGUN},
    {"was blown away by", "'s super shotgun", MOD_SSHOTGUN},
    {"was machinegunned by", "", MOD_MACHINEGUN},
    {"was cut in half by", "'s chaingun", MOD_CHAINGUN},
    {"was popped by", "'s grenade", MOD_GRENADE},
    {"was shredded by", "'s shrapnel", MOD_G_SPLASH},
    {"ate", "'s rocket", MOD_ROCKET},
    {"almost dodged", "'s rocket", MOD_R_SPLASH},
    {"was melted by", "'s hyperblaster", MOD_HYPERBLASTER},
    {"was railed by", "", MOD_RAILGUN},
    {"saw the pretty lights from", "'s BFG", MOD_BFG_LASER},
    {"was disintegrated by", "'s BFG blast", MOD_BFG_BLAST},
    {"couldn't hide from", "'s BFG", MOD_BFG_EFFECT},
    {"caught", "'s handgrenade", MOD_HANDGRENADE},
    {"didn't see", "'s handgrenade", MOD_HG_SPLASH},
    {"feels", "'s pain", MOD_HELD_GRENADE},
    {"tried to invade", "'s personal space", MOD_TELEFRAG},
};

// Indexed by MOD_ value, so the order must follow those constants. The array has MOD_COUNT places
// whatever is listed: a name left out would shift the later ones and leave a null at the end.
constexpr const char* kModNames[MOD_COUNT] = {
    "unknown", "blaster", "shotgun", "super shotgun", "machinegun", "chaingun",
    "grenade", "grenade splash", "rocket", "rocket splash", "hyperblaster", "railgun",
    "BFG laser", "BFG blast", "BFG effect", "hand grenade", "hand grenade splash", "water",
    "slime", "lava", "crush", "telefrag", "falling", "suicide", "held grenade",
    "explosive", "barrel", "bomb", "exit", "splash", "laser",
    "trigger hurt", "hit", "blaster trap",
};

constexpr int kName = 64;
constexpr int MAX_SOUNDS_CS = 256;

// The players' names as they stand for one line of text, with their lengths, since NameAt may try
// them at many positions. Length 0 marks a slot without a name.
struct Names {
    char text[MAX_MATCH_SLOTS][kName];
    int length[MAX_MATCH_SLOTS];
};

void ReadNames(const DemoState* ds, Names* n)
{
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        Match_PlayerName(ds, s, n->text[s], kName);
        n->length[s] = int(strlen(n->text[s]));
    }
}

// The slot whose name stands at `at`, whole (followed by `end` or, when end is
// null, by a space, an apostrophe, a full stop or the end of the line), the
// longest such name; -1 when none does.
int NameAt(const Names& n, const char* at, int skip = -1)
{
    int best = -1;
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        int len = n.length[s];
        if (len == 0 || s == skip || strncmp(at, n.text[s], size_t(len)) != 0)
            continue;
        // The name must end where a word can end: "Bob" is not found in "Bobby ate Al's rocket".
        char after = at[len];
        if (after != 0 && after != ' ' && after != '\'' && after != '.' && after != '!')
            continue;
        // With players "Bob" and "Bob Smith", both fit the start of "Bob Smith cratered."; the
        // longer is right. Of two equal names the lower slot wins.
        if (best < 0 || len > n.length[best])
            best = s;
    }
    return best;
}

// `text` with one trailing newline and full stop (the stock lines end in one
// or both) left out: its length.
size_t Trimmed(const char* text)
{
    // Only line breaks are dropped here, however many; a full stop stays, and Obituary_Parse
    // allows for it when it compares endings.
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        len--;
    return len;
}

} // namespace

void Match_PlayerName(const DemoState* ds, int slot, char* out, int size)
{
    if (size <= 0)
        return;
    out[0] = 0;
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || CS_PLAYERSKINS + slot >= MAX_CONFIGSTRINGS)
        return;
    const char* cs = ds->configstrings[CS_PLAYERSKINS + slot];
    int i = 0;
    // The configstring reads name, backslash, model and skin, so "Bob\male/grunt" gives "Bob". The
    // copy also stops at the slot's size, as a full slot need not end in a zero, and at size - 1
    // to leave room for the terminator.
    while (i < CS_SIZE && i < size - 1 && cs[i] && cs[i] != '\\') {
        out[i] = cs[i];
        i++;
    }
    out[i] = 0;
}

// Tries the lone deaths, then the kills, then looks for another player's name in unfamiliar
// wording. `out` is written only when the result is true.
bool Obituary_Parse(const char* text, const DemoState* ds, Obituary* out)
{
    static_assert(sizeof kModNames / sizeof kModNames[0] == MOD_COUNT);
    if (!text || !ds || !out)
        return false;
    char line[1024];
    size_t len = Trimmed(text);
    if (len == 0 || len >= sizeof line)
        return false;
    memcpy(line, text, len);
    line[len] = 0;

    Names names;
    ReadNames(ds, &names);
    int victim = NameAt(names, line);
    // NameAt also accepts a name followed by punctuation, but an obituary needs a space here, and
    // `rest` starts just past it.
    if (victim < 0 || line[names.length[victim]] != ' ')
        return false;
    const char* rest = line + names.length[victim] + 1;

    for (const Alone& a : kAlone) {
        size_t m = strlen(a.message);
        // The message must reach the end, with or without one full stop: "melted." counts, "melted
        // away" does not.
        if (strncmp(rest, a.message, m) == 0 && (rest[m] == 0 || (rest[m] == '.' && rest[m + 1] == 0))) {
            *out = {victim, a.self ? victim : -1, a.mod};
            return true;
        }
    }
    // Example: "Al was blown away by Bob's super shotgun." has victim Al; the message matches, Bob
    // is found because an apostrophe follows his name, the tail matches, the full stop is skipped
    // and the line is used up, giving MOD_SSHOTGUN.
    for (const Kill& k : kKills) {
        size_t m = strlen(k.message);
        if (strncmp(rest, k.message, m) != 0 || rest[m] != ' ')
            continue;
        const char* at = rest + m + 1;
        int killer = NameAt(names, at);
        if (killer < 0)
            continue;
        const char* tail = at + names.length[killer];
        size_t t = strlen(k.tail);
        if (strncmp(tail, k.tail, t) != 0)
            continue;
        tail += t;
        if (*tail == '.' || *tail == '!')
            tail++;
        if (*tail != 0)
            continue;
        *out = {victim, killer, k.mod};
        return true;
    }
    // A mod's words: the first other player named after the victim killed it.
    for (const char* at = rest; *at; at++) {
        // Names are looked for only where a word starts, so a player called "an" is not found
        // inside "than".
        if (at != rest && at[-1] != ' ')
            continue;
        // The victim is skipped, so a line repeating the victim's own name does not make that
        // player the killer.
        int killer = NameAt(names, at, victim);
        if (killer >= 0) {
            *out = {victim, killer, MOD_UNKNOWN};
            return true;
        }
    }
    return false;
}

const char* Obituary_ModName(int mod)
{
    // Values out of range read as "unknown", so a number from elsewhere cannot index past the
    // table.
    return mod > MOD_UNKNOWN && mod < MOD_COUNT ? kModNames[mod] : kModNames[MOD_UNKNOWN];
}

void Score_Clear(MatchScore* s) { memset(s, 0, sizeof *s); }

// A kill gives the victim a death and the killer a frag. With no killer (-1), or the victim as
// killer, the victim gets the death and loses a frag, so frags can go below zero.
void Score_Apply(MatchScore* s, const Obituary* o)
{
    if (o->victim < 0 || o->victim >= MAX_MATCH_SLOTS)
        return;
    s->deaths[o->victim]++;
    if (o->killer >= 0 && o->killer < MAX_MATCH_SLOTS && o->killer != o->victim)
        s->frags[o->killer]++;
    else
        s->frags[o->victim]--;
}

bool Match_PlayerPlace(const DemoState* ds, int slot, float origin[3], float angles[3])
{
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || ds->current_frame < 0)
        return false;
    // Frames sit in a ring, indexed by the low bits of their number. A place may still hold an
    // older frame, which the comparison below rejects.
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    if (f->serverframe != ds->current_frame)
        return false;
    // A recorded player state: the recording's own view of that player.
    for (int p = 0; p < ds->num_players && ds->players; p++) {
        if (DM2_PlayerSlot(ds, p) != slot)
            continue;
        // A relay keeps a state for players who are not connected; it says nothing about this
        // frame, so the entity is tried instead.
        if (ds->serverdata.attract == DEMO_RELAY && !BitTest(f->connected, p))
            break;
        const PlayerState* ps = &ds->players[p].ps[ds->current_frame & UPDATE_MASK];
        for (int k = 0; k < 3; k++) {
            // Player states hold the origin in eighths of a unit: 800 stands for 100.0. Entity
            // origins below are copied unscaled.
            origin[k] = ps->origin[k] * 0.125f;
            angles[k] = ps->viewangles[k];
        }
        return true;
    }
    int e = slot + 1;
    if (e >= MAX_EDICTS || !BitTest(f->present, e))
        return false;
    for (int k = 0; k < 3; k++) {
        origin[k] = f->entities[e].origin[k];
        angles[k] = f->entities[e].angles[k];
    }
    return true;
}

bool Match_PlayerInPlay(const DemoState* ds, int slot)
{
    constexpr int kFrozen = 4; // the movement type the game gives every player at the intermission
    float origin[3], angles[3];
    // Called for its checks, not for the place: success means the slot is in range and the current
    // frame is held, which the reads below rely on.
    if (!Match_PlayerPlace(ds, slot, origin, angles))
        return false;
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    for (int p = 0; p < ds->num_players && ds->players; p++)
        if (DM2_PlayerSlot(ds, p) == slot)
            return ds->players[p].ps[ds->current_frame & UPDATE_MASK].pm_type != kFrozen;
    // Without a recorded player state only the entity can tell; model index 0 means it shows no
    // body.
    return f->entities[slot + 1].modelindex != 0;
}

// Only a recorded player state carries the movement type, so a player known just as an entity
// stays MATCH_LIFE_UNKNOWN. Dead and gibbed count as dead, any other type as alive.
int Match_PlayerLife(const DemoState* ds, int slot)
{
    constexpr int kPmDead = 2, kPmGib = 3;
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || ds->current_frame < 0 || !ds->players)
        return MATCH_LIFE_UNKNOWN;
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    if (f->serverframe != ds->current_frame)
        return MATCH_LIFE_UNKNOWN;
    for (int p = 0; p < ds->num_players; p++) {
        if (DM2_PlayerSlot(ds, p) != slot)
            continue;
        if (ds->serverdata.attract == DEMO_RELAY && !BitTest(f->connected, p))
            break;
        const int type = ds->players[p].ps[ds->current_frame & UPDATE_MASK].pm_type;
        return type == kPmDead || type == kPmGib ? MATCH_DEAD : MATCH_ALIVE;
    }
    return MATCH_LIFE_UNKNOWN;
}

int Match_BodySlot(const DemoState* ds, int entity)
{
    const int slot = entity - 1;
    // An empty skin string means that no player holds the slot, so the entity is not taken for a
    // player's body.
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || !ds->configstrings[CS_PLAYERSKINS + slot][0])
        return -1;
    return slot;
}

namespace {

// "*death1.wav" .. "*death4.wav", "*pain25_1.wav", "*pain100_2.wav": a sexed
// sound of the stock player, by its stem.
bool SexedSound(const char* name, const char* stem)
{
    const size_t n = strlen(stem);
    if (name[0] != '*' || strncmp(name + 1, stem, n) != 0)
        return false;
    const char* rest = name + 1 + n;
    // A digit must follow the stem, so a longer word that merely begins with it is refused. For
    // "*pain25_1.wav" the rest is "25_1.wav", which passes with its ending.
    if (*rest < '0' || *rest > '9')
        return false;
    const size_t len = strnlen(rest, CS_SIZE);
    return len >= 4 && strcmp(rest + len - 4, ".wav") == 0;
}

} // namespace

int Match_SoundKind(const DemoState* ds, int sound, int entity, int target, int* slot)
{
    if (sound <= 0 || sound >= MAX_SOUNDS_CS)
        return MATCH_SOUND_OTHER;
    // The recording client's own sounds name no entity.
    const int who = entity != 0 ? Match_BodySlot(ds, entity) : Match_BodySlot(ds, DM2_PlayerEntity(ds, target < 0 ? 0 : target));
    if (who < 0)
        return MATCH_SOUND_OTHER;
    char name[CS_SIZE + 1];
    // A configstring may fill its slot without a terminator; the extra byte gives the copy one, so
    // strcmp stays inside it.
    memcpy(name, ds->configstrings[CS_SOUNDS + sound], CS_SIZE);
    name[CS_SIZE] = 0;
    int kind = MATCH_SOUND_OTHER;
    if (SexedSound(name, "death") || strcmp(name, "misc/udeath.wav") == 0)
        kind = MATCH_SOUND_DEATH;
    else if (SexedSound(name, "pain"))
        kind = MATCH_SOUND_PAIN;
    // `slot` is written only for a death or pain sound, so callers must look at the kind before
    // using it.
    if (kind != MATCH_SOUND_OTHER && slot)
        *slot = who;
    return kind;
}

int Match_Shot(const DemoState* ds, int entity, int flash)
{
    // Flash codes of the stock game's player weapons; the top bit is the silencer's.
    enum { kLogin = 9, kLogout = 10, kRespawn = 11, kItemRespawn = 15 };
    // Dropping the top bit makes a silenced shot read like a plain one: 0x87 becomes 7. The four
    // codes below also come as flashes but are not shots.
    const int code = flash & 0x7F;
    if (code == kLogin || code == kLogout || code == kRespawn || code == kItemRespawn)
        return -1;
    return Match_BodySlot(ds, entity);
}

// Returns 0 both when no effect is set and when the player's entity is not in the current frame,
// so 0 alone does not show that the player is there.
int32_t Match_PlayerEffects(const DemoState* ds, int slot)
{
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || ds->current_frame < 0)
        return 0;
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    const int e = slot + 1;
    if (f->serverframe != ds->current_frame || e >= MAX_EDICTS || !BitTest(f->present, e))
        return 0;
    return f->entities[e].effects;
}

void Match_Followable(const DemoState* ds, uint8_t set[MAX_RELAY_PLAYERS / 8])
{
    // Cleared first, so a frame not held, or a recording of another type, gives an empty set.
    memset(set, 0, MAX_RELAY_PLAYERS / 8);
    const DemoFrame* f = DM2_CurrentFrame(ds);
    if (ds->current_frame < 0 || f->serverframe != ds->current_frame)
        return;
    // The bits mean different things: in a relay recording the recorded player's number, in a
    // server's the client slot. RecordedPlayerName reads its argument the same way, so the set's
    // numbers can be passed to it.
    if (ds->serverdata.attract == DEMO_RELAY) {
        memcpy(set, f->connected, MAX_RELAY_PLAYERS / 8);
    } else if (ds->serverdata.attract == DEMO_SERVER) {
        for (int slot = 0; slot < MAX_RELAY_PLAYERS && slot + 1 < MAX_EDICTS; slot++)
            if (BitTest(f->present, slot + 1) && ds->configstrings[CS_PLAYERSKINS + slot][0])
                BitSet(set, slot);
    }
}
