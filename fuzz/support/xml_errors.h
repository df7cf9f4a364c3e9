#pragma once

// The beginnings of the XML parser's messages about a document read under the name `file` (a string
// literal), for the known lists of targets that parse XML: the rule an assertion broke, or the
// file, line and column before the words.
#define TUNDRA_FUZZ_XML_ERRORS(file)                                                                      \
  "Assertion failed: *p == c\n", "Assertion failed: *p != 0\n", "Assertion failed: *tag != 0\n",         \
      "Assertion failed: *stop\n", "Assertion failed: quote == ", "Assertion failed: !seen_root\n",       \
      "Assertion failed: seen_root\n", file ":"
