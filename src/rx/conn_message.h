// The requests that the download watchers send to the connection manager
// over the engine's bus. Plain values.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace rx {

using ConnAction = std::string;

inline constexpr char kActionAdd[] = "add";  // open one more connection on the tester
inline constexpr char kActionSub[] = "sub";  // remove one connection

// The attribute naming the connection that "sub" removes.
inline constexpr char kAttrClientID[] = "ClientID";

struct ConnMangerMessage {
  ConnAction Action;
  std::string TesterID;  // key of the engine's tester map
  std::map<std::string, std::string> Attr;
  std::string Info;
  std::chrono::system_clock::time_point Time;  // when the request was made

  // {"action":..,"tester_id":..,"Attr":..,"info":..,"time":..}; the time is
  // local RFC 3339 with the fraction's trailing zeros dropped
  // ("2024-03-01T10:20:30.1234+08:00"); no attributes give "Attr":null.
  std::string Dump() const;
};

// A request made now.
ConnMangerMessage NewConnMangerMessage(const ConnAction& action, const std::string& testerID,
                                       std::map<std::string, std::string> attr = {});

}  // namespace rx
