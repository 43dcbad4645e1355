// The test modes: how a line's clients reach their peers. One list for the
// upload, the download and the tester; the numbers are the ones the
// download's context shows under "mode".
#pragma once

namespace speedtest {

enum class Mode {
  kRemoteUrl = 0,  // through the transport alone: uploads and URL downloads
  kRxServer = 1,   // server nodes; also the connections added to a running line
  kCdnUrl = 2,     // signed CDN objects, fetched where the CDN redirects
};

}  // namespace speedtest
