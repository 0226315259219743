// Map download by the stock protocol: the client's "download <name> [offset]"
// and "nextdl" string commands, answered with SVC_DOWNLOAD chunks in its
// reliable stream. Only maps the search path holds (archives included) are
// served; each file is read once and shared by every client downloading it,
// and freed when none does. A chunk joins the client's reliable queue as soon
// as the client asks and its channel has no reliable packet in flight (the
// loop sends it at once), as one unit within the datagram size stock clients
// accept.
#pragma once
#include <cstdint>

#include "server/core/server.h"

inline constexpr int DOWNLOAD_MAX_FILES = 8;         // different files downloaded at once
inline constexpr int64_t DOWNLOAD_MAX_FILE = 64 << 20;   // bytes of one file
inline constexpr int64_t DOWNLOAD_MAX_TOTAL = 128 << 20; // bytes of all files held

// "maps/<name>.bsp", at most 63 characters of printable ASCII, every part of
// the path non-empty and not starting with '.', without "..", '\' or ':'.
bool Download_NameAllowed(const char* name);
// String commands of a client, run on the current argument list.
void Download_Command(Client* cl);
void Download_Next(Client* cl);
// After each packet of the client: when its channel has no reliable packet in
// flight, the chunk it asked for joins its reliable queue, if the queue leaves
// room for it in one unit.
void Download_Write(Client* cl);
// Frees every shared file that no occupied slot downloads any more.
void Download_Sweep();
void Download_FreeAll();
// Shared files held right now (tests).
int Download_FilesHeld();
