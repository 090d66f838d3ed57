// The service unit's command line, built from the unit and an instance's
// configuration the way systemd builds it, starts a working replay.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.hpp"
#include "support/process_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/udp_receiver.hpp"

namespace qps::testing {
namespace {

using std::chrono::milliseconds;

// Deadline for what must come, generous for a busy machine.
constexpr milliseconds DATAGRAM_TIMEOUT{10000};
constexpr const char* INSTALLED_BINARY = "/usr/bin/quarlo-packet-send";
constexpr const char* CONFIG_PATH = "/etc/quarlo-packet-send/%i.conf";

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The value of the one `key=` line of the unit; nullopt if none or several.
std::optional<std::string> unit_setting(const std::string& unit, const std::string& key) {
  std::optional<std::string> value;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) != 0) continue;
    if (value) return std::nullopt;
    value = trimmed(line.substr(key.size() + 1));
  }
  return value;
}

// Variables as EnvironmentFile= reads them, for one-line values: plain text
// to the end of the line without the whitespace around it, a backslash
// keeping the character after it; or a value in single or double quotes.
// Forms beyond these make it fail rather than guess.
std::optional<std::map<std::string, std::string>> read_environment(const std::string& text) {
  std::map<std::string, std::string> variables;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == ';' || equals == std::string::npos) continue;
    const std::string raw = trimmed(line.substr(equals + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '\'' || raw[0] == '"')) {
      if (raw.size() < 2 || raw.back() != raw[0]) return std::nullopt;
      value = raw.substr(1, raw.size() - 2);
      if (value.find_first_of(raw[0] == '"' ? "\\\"`$" : "'") != std::string::npos) {
        return std::nullopt;
      }
    } else {
      if (!raw.empty() && raw.back() == '\\') return std::nullopt;  // a continued line
      for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\\') ++at;
        value += raw[at];
      }
    }
    variables[trimmed(line.substr(0, equals))] = value;
  }
  return variables;
}

// The arguments systemd makes of an ExecStart= value whose words are plain or
// a ${NAME} of their own: each ${NAME} becomes exactly one argument, spaces
// and all, and an unset one an empty argument. Other forms (quotes, $NAME,
// prefixes) make it fail rather than guess.
std::optional<std::vector<std::string>> expand_command(
    const std::string& line, const std::map<std::string, std::string>& variables) {
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string word; split >> word;) {
    if (word.find_first_of("'\"\\%") != std::string::npos) return std::nullopt;
    if (word.size() > 3 && word.rfind("${", 0) == 0 && word.back() == '}') {
      const auto found = variables.find(word.substr(2, word.size() - 3));
      words.push_back(found == variables.end() ? "" : found->second);
    } else if (word.find('$') != std::string::npos) {
      return std::nullopt;
    } else {
      words.push_back(word);
    }
  }
  if (words.empty() || words[0].find_first_of("-@:+!") == 0) return std::nullopt;
  return words;
}

// The example configuration with each variable's line set to `values`.
std::string configured(const std::string& example,
                       const std::map<std::string, std::string>& values) {
  std::string out;
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (line.rfind('#', 0) != 0 && equals != std::string::npos) {
      const auto value = values.find(trimmed(line.substr(0, equals)));
      if (value != values.end()) line = value->first + "=" + value->second;
    }
    out += line + "\n";
  }
  return out;
}

TEST(ServiceUnit, ExampleConfigurationSetsWhatTheCommandLineUses) {
  const std::string unit = read_file(QPS_SERVICE_UNIT);
  EXPECT_EQ(CONFIG_PATH, unit_setting(unit, "EnvironmentFile"));
  const auto exec_start = unit_setting(unit, "ExecStart");
  ASSERT_TRUE(exec_start);
  const auto example = read_environment(read_file(QPS_EXAMPLE_CONFIG));
  ASSERT_TRUE(example);

  const auto with = expand_command(*exec_start, *example);
  ASSERT_TRUE(with);
  ASSERT_EQ(5u, with->size());
  EXPECT_EQ(INSTALLED_BINARY, (*with)[0]);
  EXPECT_EQ("-f", (*with)[1]);
  EXPECT_NE("", (*with)[2]);
  EXPECT_EQ("-h", (*with)[3]);
  EXPECT_NE("", (*with)[4]);
}

TEST(ServiceUnit, InstanceCommandLineReplaysTheConfiguredCaptureToTheConfiguredHost) {
  const std::string unit = read_file(QPS_SERVICE_UNIT);
  const auto exec_start = unit_setting(unit, "ExecStart");
  ASSERT_TRUE(exec_start);

  // A path with spaces in it must stay one argument.
  TempDir folder;
  const auto capture = folder.write(
      "opening night.pcap",
      capture_bytes({record_with_payload("left arm"), record_with_payload("right leg")}));
  UdpReceiver receiver;
  const std::string config = configured(
      read_file(QPS_EXAMPLE_CONFIG),
      {{"CAPTURE_FILE", capture.string()}, {"DESTINATION", "  " + receiver.address() + "  "}});
  const auto variables = read_environment(config);
  ASSERT_TRUE(variables);
  const auto command = expand_command(*exec_start, *variables);
  ASSERT_TRUE(command);
  ASSERT_EQ(INSTALLED_BINARY, command->front());
  EXPECT_EQ((std::vector<std::string>{INSTALLED_BINARY, "-f", capture.string(), "-h",
                                      receiver.address()}),
            *command);

  Launch launch;
  launch.args.assign(command->begin() + 1, command->end());
  ToolProcess tool(launch);
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* payload : {"left arm", "right leg"}) {
      SCOPED_TRACE(payload);
      const auto datagram = receiver.receive(DATAGRAM_TIMEOUT);
      ASSERT_TRUE(datagram) << tool.err();
      EXPECT_EQ(payload, datagram->payload);
      EXPECT_EQ(8022, datagram->source_port);
    }
    EXPECT_EQ("num_blocks: 3", tool.read_stdout_line(DATAGRAM_TIMEOUT));
  }
}

}  // namespace
}  // namespace qps::testing
