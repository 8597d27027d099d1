// sonarel-batch --report: one JSON document for the run, streamed to a
// temporary file as the run goes and renamed over its name at the end (or
// written to standard output, a terminal or a pipe), so memory stays
// bounded however many files and repairs there are. Its fields are described in the README.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ByteFile.h"
#include "RepairLog.h"
#include "TargetFile.h"

namespace sonarel {

// One repair as the report writes it.
nlohmann::json RepairJson(const RepairRecord& repair);
const char* FilterName(TFilterKind kind);

class RunReport {
 public:
  // path "-": standard output. Raises EInOutError when it cannot be made.
  RunReport(const std::string& path, const nlohmann::json& settings);
  ~RunReport();
  // A file's entry: its fields but "repairs", then the repairs' JSON
  // objects, one a line, from a scratch file.
  void File(const nlohmann::json& fields, ByteFile* repairs);
  // The summary, and the document takes its name.
  void Finish(const nlohmann::json& summary);
  // Written to standard output ("-", or a name of it such as /dev/stdout),
  // where the text report then does not go.
  bool OnStandardOutput() const { return toStdout_; }

 private:
  void Put(const std::string& text);
  std::unique_ptr<TargetFile> file_;
  std::unique_ptr<ByteFile> stream_;  // a terminal or pipe named by the path
  bool toStdout_ = false;
  bool first_ = true;
};

}  // namespace sonarel
