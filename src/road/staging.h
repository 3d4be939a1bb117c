// Package download and staging: the package body and its JSON description
// put where the station server takes them, under <DataXfer>/dn.
//
// A body is downloaded at most once per send name; both files are written
// under ".tmp" names (a link planted there is never followed), flushed to
// disk and renamed, and the directory flushed after, so that the station
// server never sees a half-written file under a final name, not even
// after a power cut.
//
// Beside each body, <key>.origin records the URL it came from (as ShownUrl
// gives it). Two packages of one file name under different URLs share a
// send name, so a staged body whose origin is not the item's URL is
// refused (the item fails, the body is left as it is) instead of relaying
// one package's bytes as the other. A body staged before origins were
// kept takes the first URL that asks for it.
//
// A body is whole only when the reply said how long it is (a
// Content-Length, a Content-Range's total, or a last chunk) and every byte
// of that is in the file; anything less is kept as a partial, never
// published.
//
// A download cut short keeps its temporary body, with a side file
// "<key>.body.resume" that records the server's validator of the package,
// an MD5 of the package URL, the package's length and how many of the
// bytes are safely on disk; the next attempt for the same URL asks for the
// rest with Range and If-Range, appends a 206 that continues exactly there
// with the same validator and length, and starts over on a 200. Without
// a validator nothing is kept. Partials not written for 72 hours are
// removed by the next download.
//
// Downloads speak HTTP and HTTPS only, never follow a redirect from HTTPS
// to HTTP, connect within 30 s, have each reply's head within 60 s, end
// when less than download_min_rate arrives over 5 minutes, and stop a
// package past max_package_bytes.
//
// Runs on the task loop only. All functions raise (qlog::Failure).
#pragma once

#include "view/context.h"

#include <string>

namespace agent {

// The MD5 of the send name as 32 lower-case hex digits.
std::string StagingKey(const std::string& sendFn);
// The text after the URL's last "/" (trailing slashes dropped).
std::string LastElement(const std::string& url);

void GetFile(const Context& ctx, const std::string& download, const std::string& sendFn, const std::string& packageFn);

// The URL as logs and errors name it: without user information, query and
// fragment (a pre-signed URL carries its credentials there).
std::string ShownUrl(const std::string& url);

// Downloads url to path unless path exists, resuming a partial that an
// earlier attempt at the same URL kept.
void downloadFile(const Context& ctx, const std::string& url, const std::string& path);

// Writes <dir>/<key>.meta: {"name","origin_path","uuid"}, four-space indent.
void generateMeta(const std::string& dir, const std::string& name, const std::string& originPath,
                  const std::string& uuid, const std::string& key);

}  // namespace agent
