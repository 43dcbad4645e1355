/*
 * Builds the requests for a connection change and turns them into JSON text. The factory stamps
 * each request with the current time, and Dump later writes that stamp as local time beside the
 * other fields.
 */
#include "rx/conn_message.h"

#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace rx {
namespace {

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto since_epoch = t.time_since_epoch();
  // Floor rounds towards the past, so the remainder stays within 0 to 999999999 even before 1970:
  // -0.25 s splits into -1 s and 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const std::time_t whole = seconds.count();
  std::tm local{};
  localtime_r(&whole, &local);

  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::string text = date;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros, so 1 ns gives "000000001", while 120000000
    // ns is cut to "12". The test for zero above guarantees that a digit remains.
    std::string fraction = base::Sprintf("%09lld", static_cast<long long>(nanos));
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  // The sign is taken off first so that both parts stay positive: -12600 s gives 210 minutes,
  // written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return text + base::Sprintf("%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

}  // namespace

std::string ConnMangerMessage::Dump() const {
  nlohmann::ordered_json j;
  j["action"] = Action;
  j["tester_id"] = TesterID;
  // A default-built json value is null, whereas an empty map would be written as {}.
  j["Attr"] = Attr.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Attr);
  j["info"] = Info;
  j["time"] = formatRFC3339Nano(Time);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // texts that are not UTF-8
  }
}

ConnMangerMessage NewConnMangerMessage(const ConnAction& action, const std::string& testerID,
                                       std::map<std::string, std::string> attr) {
  return ConnMangerMessage{.Action = action,
                           .TesterID = testerID,
                           .Attr = std::move(attr),
                           .Info = "",
                           .Time = std::chrono::system_clock::now()};
}

}  // namespace rx
