#pragma once

// The beginnings of the XML parser's messages about a document read under the name `file` (a string
// literal), for the known lists of targets that parse XML: the rule an assertion broke, or the
// file, line and column before the words.
#define TUNDRA_FUZZ_XML_ERRORS(file)                                                                      \
  "Assertion failed: *p == *literal\n", "Assertion failed: strncmp(p, node._name.c_str(), ",                \
      "Assertion failed: *q != ':'", "Assertion failed: u8(*q) < 0x80\n", "Assertion failed: *p != 0\n",       \
      "Assertion failed: close != nullptr\n", "Assertion failed: tag != nullptr\n",                             \
      "Assertion failed: semicolon != nullptr\n", "Assertion failed: quote == ", "Assertion failed: !seen_root\n", \
      "Assertion failed: seen_root\n", file ":"
