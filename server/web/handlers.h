// The routes' handlers (the table is in route.cpp). Each answers one
// request on its connection's thread from what the web side holds; none
// touches the server's records.
#pragma once

struct WebRequest;

// page.cpp: the page, its style and its script.
int Page_Index(WebRequest& r);
int Page_Style(WebRequest& r);
int Page_Script(WebRequest& r);
int Page_Icon(WebRequest& r);  // none: 204
// status.cpp: what plays and who watches, and the players' places.
int Status_Json(WebRequest& r);
int Radar_Json(WebRequest& r);
// stream.cpp: Server-Sent Events.
int Stream_Events(WebRequest& r);
// library.cpp: recordings and maps: listings, pictures, the map's outline.
int Library_DemosJson(WebRequest& r);
int Library_DemosPage(WebRequest& r);
int Library_Picture(WebRequest& r);
int Library_MapSvg(WebRequest& r);
// files.cpp: downloads.
int Files_Download(WebRequest& r);
// follow.cpp: the recording playing now, for servers that follow this one.
int Follow_Live(WebRequest& r);
