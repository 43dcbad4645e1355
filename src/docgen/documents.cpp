/*
 * Assembles the documents in memory, checks each one against the secret settings, and writes them
 * to disk in a separate step. Documents returns the list only if every text passes, while
 * WriteDocuments does no checking itself, so lists built elsewhere go out as they are.
 */
#include "docgen/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "docgen/completion.h"
#include "docgen/pages.h"

namespace docgen {
namespace {

// Pairs a settings key with its member, so one loop can read the value and still report the name.
struct Secret {
  const char* key;
  std::string settings::Settings::*member;
};

// A new secret setting must be added here, or CheckNoSecrets will not look for it.
constexpr Secret kSecrets[] = {
    {"sn_salt", &settings::Settings::sn_salt},
    {"dispatch_salt", &settings::Settings::dispatch_salt},
    {"cdn_key", &settings::Settings::cdn_key},
};

base::Status WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  // Opened with its final mode, so that a secret is never readable by others, not even briefly.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  // open applies the umask to a new file and keeps the mode of an existing one; fchmod sets the
  // exact mode before any content is written.
  const bool written = fchmod(fd, mode) == 0 &&
                       write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved first, because close may overwrite errno.
  const int error = errno;
  close(fd);
  if (!written) return base::Errorf("write %s: %s", path.c_str(), std::strerror(error));
  return {};
}

}  // namespace

std::string SettingsExample(const settings::Settings& s) {
  // The keys appear in the file in this order. A new setting that is not secret must be listed
  // here to be shown.
  const nlohmann::ordered_json example = {
      {"report_url", s.report_url},
      {"dispatch_root", s.dispatch_root},
      {"node_detect_host", s.node_detect_host},
      {"first_report_host", s.first_report_host},
      {"second_report_host", s.second_report_host},
      {"cdn_base_url", s.cdn_base_url},
      {"cdn_host", s.cdn_host},
      {"ping_host", s.ping_host},
      {"download_urls", s.download_urls},
      {"event_loops", s.event_loops},
  };
  return example.dump(2) + "\n";
}

base::Status CheckNoSecrets(const std::string& text, const settings::Settings& s) {
  for (const Secret& secret : kSecrets) {
    const std::string& value = s.*secret.member;
    // An empty value is skipped, since find would report it in any text and fail every document.
    if (!value.empty() && text.find(value) != std::string::npos) {
      return base::Errorf("the value of the secret setting %s would be published", secret.key);
    }
  }
  return {};
}

base::Result<std::vector<Document>> Documents(const cli::App& app, const std::vector<cli::Flag>& node_flags,
                                              const std::vector<cli::Flag>& collector_flags,
                                              const settings::Settings& s) {
  std::vector<Document> documents = {
      {"speedtest.1", SpeedtestPage(app)},
      {"speedtest-node.1", NodePage(node_flags, app.version)},
      {"speedtest-collector.1", CollectorPage(collector_flags, app.version)},
      {"speedtest.bash", BashCompletion(app)},
      {"settings.json.example", SettingsExample(s), true},
  };
  for (const Document& d : documents) {
    // The file name goes in front, as in "speedtest.1: the value of the secret setting cdn_key
    // would be published".
    if (base::Status clean = CheckNoSecrets(d.content, s); !clean.ok()) {
      return base::Errorf("%s: %s", d.file_name.c_str(), clean.message().c_str());
    }
  }
  return documents;
}

base::Status WriteDocuments(const std::vector<Document>& documents, const std::string& directory) {
  for (const Document& d : documents) {
    base::Status written = WriteFile(directory + "/" + d.file_name, d.content, d.owner_only ? 0600 : 0644);
    // Stops at the first failure; files already written stay in the directory.
    if (!written.ok()) return written;
  }
  return {};
}

}  // namespace docgen
