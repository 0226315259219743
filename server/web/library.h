// What the web side knows of the recordings and maps the search path holds:
// the listing (built here, walking the directories the main loop says the
// search path looks in, after its archives' members), each recording's information
// (read here, on the web side's threads, by the reader `demos` uses, and
// kept for as many files as a listing holds), the maps' outlines and the match pictures
// (the last few kept). Files are opened from where the listing says their
// bytes are; nothing of the server's file layer is touched.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/picture.h"
#include "server/play/demolist.h"
#include "server/web/snapshot.h"

// The listing, read again first (waiting up to two seconds for the main
// loop) when the one held is older than `max_age_ms`. Null when none came.
std::shared_ptr<const WebArchive> Library_Archive(uint64_t max_age_ms);
// A recording by name, the listing read again when it is not in one older
// than a second. Null when there is none.
const WebFile* Library_Recording(const std::string& name, std::shared_ptr<const WebArchive>* holder);

// A file's bytes as they may be handed out now: an open descriptor, where
// byte 0 is and how many there are (a loose file as large as it is now; a
// recording the server follows as it is written only as far as the
// broadcast has let out).
struct OpenedFile {
    int fd = -1;
    uint64_t offset = 0, size = 0;
    int64_t mtime_ns = 0;
};
bool Library_Open(const WebFile& f, OpenedFile* out);

struct ListedRecording {
    const WebFile* file;
    bool known;          // its information was read (else there was no time yet)
    DemoInfo info;
};
// Every recording of the listing with its information; those not yet read
// are read for up to about two seconds a request.
std::vector<ListedRecording> Library_List(const WebArchive& archive);

struct Outline {
    MapOutline outline;
    std::string svg;      // Picture_MapSvg
    std::string etag;
};
// The outline of a map by its path ("maps/base1.bsp"); null when the
// search path has no such map or it does not read.
std::shared_ptr<const Outline> Library_Outline(const std::string& map_path);

// Lets go of the listing, the information and the outlines and pictures held
// (the HTTP side stopped: a new start reads everything afresh).
void Library_Forget();
