// The pages: the front page (what plays with its position, the scoreboard,
// the spectators and whom they follow, the playlist, the connect line and
// the radar) as a whole snapshot that reads without scripts, brought to
// life by a small script of ours over /events; and the list of recordings.
// Everything is served from the binary; nothing is fetched from elsewhere.
#pragma once
#include <string>
#include <vector>

#include "server/web/library.h"

std::string Page_Demos(const std::vector<ListedRecording>& list);
// A path segment (or several, '/' kept) as it may stand in a link.
std::string Page_UrlPath(const std::string& text);

// The style sheet and the script (page_assets.cpp).
extern const char* const kPageStyle;
extern const char* const kPageScript;
