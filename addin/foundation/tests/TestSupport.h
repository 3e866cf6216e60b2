// Shared helpers of the foundation tests.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The per-run temporary folder (HOME, XDG folders and the machine hive lie in it).
const std::string& TempDir();
// A fresh empty folder under TempDir().
std::string NewDir(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Runs a command through /bin/sh with the given standard input; returns its
// standard output. exitCode receives the exit status.
std::string Run(const std::string& command, const std::string& input, int* exitCode = nullptr);
// Quotes a text for /bin/sh.
std::string ShellQuote(const std::string& text);

}  // namespace testsupport

namespace testsupport {
// Fills the machine hive's time-zone subtree with the rules of 2025 and
// rebuilds the zone table from it (once per run).
void UseZoneRulesOf2025();
}  // namespace testsupport
