#pragma once

// Journals of a directory switch (".switch") that cannot be carried out, as a careless or hostile
// user leaves them in a data or bundle directory: damaged, too large, of the wrong kind, or moving
// files through links to a folder outside. Whoever finds one (a program starting on the directory,
// a compile) sets it aside, says so once, and reads the directory as it is; nothing outside is
// written, moved or removed.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "tests/support/file_bytes.h"

namespace tundra::test {

// Every entry below a directory, links not followed: files by their bytes, links by their target,
// folders and other entries by what they are.
inline std::map<std::string, std::string> entries_below(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_symlink())
      out[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[name] = "file " + file_bytes(e.path().string());
    else
      out[name] = e.is_directory() ? "folder" : "other";
  }
  return out;
}

// A folder outside the directories that must stay as it was: a file and a folder holding one.
inline void make_outside(const std::string& outside) {
  std::filesystem::create_directories(outside + "/folder");
  std::ofstream(outside + "/victim", std::ios::binary) << "outside\n";
  std::ofstream(outside + "/folder/x", std::ios::binary) << "outside x\n";
}

struct UnfinishableJournal {
  const char* what;
  // Plants the journal (and what it moves) in the directory; outside is made by make_outside.
  void (*plant)(const std::string& directory, const std::string& outside);
};

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A staged file, as a compile leaves it before its journal moves it.
inline void stage_x(const std::string& directory) {
  std::filesystem::create_directories(directory + "/.staged");
  write_text(directory + "/.staged/x", "staged x\n");
}

// A staged file and a journal of the text.
inline void stage_x_and_journal(const std::string& directory, const std::string& journal) {
  stage_x(directory);
  write_text(directory + "/.switch", journal);
}

inline const UnfinishableJournal UNFINISHABLE_JOURNALS[] = {
    {"moving a file through a linked folder",
     [](const std::string& d, const std::string& outside) {
       std::filesystem::create_directory_symlink(outside + "/folder", d + "/lnk");
       stage_x_and_journal(d, ".staged/x\nlnk/x\nend\n");
     }},
    {"making a folder through a linked folder",
     [](const std::string& d, const std::string& outside) {
       std::filesystem::create_directory_symlink(outside + "/folder", d + "/lnk");
       stage_x_and_journal(d, ".staged/x\nlnk/newdir/f\nend\n");
     }},
    {"moving a file out of a linked staging folder",
     [](const std::string& d, const std::string& outside) {
       std::filesystem::remove_all(d + "/.staged");
       std::filesystem::create_directory_symlink(outside + "/folder", d + "/.staged");
       write_text(d + "/.switch", ".staged/x\nsettings.ini\nend\n");
     }},
    {"climbing out of the directory",
     [](const std::string& d, const std::string&) {
       stage_x_and_journal(d, ".staged/x\n../victim\nend\n");
     }},
    {"moving a folder over a file",
     [](const std::string& d, const std::string&) {
       std::filesystem::create_directories(d + "/0");
       write_text(d + "/.switch", "0\nsettings.ini\nend\n");
     }},
    {"moving a file over a folder",
     [](const std::string& d, const std::string&) {
       std::filesystem::create_directories(d + "/0");
       stage_x_and_journal(d, ".staged/x\n0\nend\n");
     }},
    {"moving a file below a file",
     [](const std::string& d, const std::string&) {
       stage_x_and_journal(d, ".staged/x\nsettings.ini/x\nend\n");
     }},
    {"naming a path too long for the system",
     [](const std::string& d, const std::string&) {
       stage_x_and_journal(d, ".staged/x\n" + std::string(2000, 'a') + "\nend\n");
     }},
    {"cut short",
     [](const std::string& d, const std::string&) {
       stage_x_and_journal(d, ".staged/x\nsettings.ini\n");
     }},
    {"of 4 GiB",
     [](const std::string& d, const std::string&) {
       write_text(d + "/.switch", ".staged/x\nsettings.ini\nend\n");
       std::filesystem::resize_file(d + "/.switch", (4ull << 30) + 16);
     }},
    {"of a million moves",
     [](const std::string& d, const std::string&) {
       std::string text;
       // 4 bytes a move: the journal is no larger than a switch's may be.
       for (int i = 0; i < 1000000; ++i)
         text += "x\ny\n";
       write_text(d + "/.switch", text + "end\n");
     }},
    {"that is a folder",
     [](const std::string& d, const std::string&) {
       std::filesystem::create_directories(d + "/.switch");
       write_text(d + "/.switch/end", "end\n");
     }},
    {"that is a named pipe", [](const std::string& d, const std::string&) { ::mkfifo((d + "/.switch").c_str(), 0644); }},
    {"that is a link to a file outside",
     [](const std::string& d, const std::string& outside) {
       stage_x(d);
       write_text(outside + "/journal", ".staged/x\nsettings.ini\nend\n");
       std::filesystem::create_symlink(outside + "/journal", d + "/.switch");
     }},
};

// A journal by what it is, in test reports.
inline void PrintTo(const UnfinishableJournal& journal, std::ostream* out) { *out << journal.what; }

// The words of a test name: "that is a named pipe" gives "ThatIsANamedPipe".
inline std::string journal_test_name(const ::testing::TestParamInfo<UnfinishableJournal>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param.what; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c))) {
      upper = true;
      continue;
    }
    name += upper ? char(toupper(static_cast<unsigned char>(*c))) : *c;
    upper = false;
  }
  return name;
}

// What the log says of a journal set aside, and the name it is set aside under.
inline const char* const SET_ASIDE_TEXT = " is set aside as ";
inline const char* const ASIDE_NAME = ".switch.aside";

// Counts the lines of text that hold what.
inline size_t lines_holding(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// After a start or a compile over a directory where the journal was planted: the journal is gone
// from its place and kept under the name it was set aside as, and output said so once.
inline void expect_set_aside(const std::string& directory, const std::string& output) {
  struct stat st;
  EXPECT_NE(::lstat((directory + "/.switch").c_str(), &st), 0) << "the journal is still in place";
  EXPECT_EQ(::lstat((directory + "/" + ASIDE_NAME).c_str(), &st), 0) << "the journal was not kept";
  EXPECT_EQ(lines_holding(output, SET_ASIDE_TEXT), 1u) << output;
  EXPECT_NE(output.find(directory + "/.switch" + SET_ASIDE_TEXT), std::string::npos) << output;
}

}  // namespace tundra::test
