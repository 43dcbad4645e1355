// The bodies of the read API's answers: hosts, the lines of the fleet with
// their verdicts, and a line's records, encoded as JSON or as CSV with the
// same columns. Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/lines.h"
#include "collector/store.h"
#include "types/external_nic_info.h"

namespace collector {

// [{"sn", "lines", "last_test"}, ...]
nlohmann::ordered_json HostsJson(const std::vector<Host>& hosts);
// The last record of each line with its "host" and "line" (LineOf), the
// figure it was "judged_on", its
// "window_tests" and "window_met", and its "verdict" appended, the verdict
// last: scripts read it as the CSV's last column.
nlohmann::ordered_json LinesJson(const std::vector<LineStatus>& lines);
// Records with the report's 32 keys.
nlohmann::ordered_json RecordsJson(const std::vector<types::ExternalNicInfo>& records);
// Appends one record as compact JSON text, written straight from its
// fields: a year of a line's history is some 9,000 records, and building a
// JSON tree first would take most of the answer's time.
void AppendRecordJson(std::string& out, const types::ExternalNicInfo& info);
// Appends one element of LinesJson the same way: a fleet is some 10,000
// lines.
void AppendLineJson(std::string& out, const LineStatus& line);

// An array of flat objects as CSV (RFC 4180): a header of `columns`, then
// one row per object. Text that a spreadsheet would run as a formula is
// led by a quote mark, since the SN and NIC names come from the hosts.
std::string Csv(const std::vector<std::string>& columns, const nlohmann::ordered_json& rows);

std::vector<std::string> HostColumns();
std::vector<std::string> LineColumns();
std::vector<std::string> RecordColumns();

}  // namespace collector
