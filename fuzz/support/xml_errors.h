#pragma once

// The beginnings of the XML parser's messages, for the known lists of targets that parse XML.
#define TUNDRA_FUZZ_XML_ERRORS                                                                           \
  "Assertion failed: *p == c\n", "Assertion failed: *p != 0\n", "Assertion failed: *tag != 0\n",         \
      "Assertion failed: *stop\n", "Assertion failed: quote == ", "Assertion failed: !seen_root\n",       \
      "Assertion failed: seen_root\n", "Text outside the document element\n", "NUL byte in the text\n",  \
      "Character reference without digits\n", "Character reference to U+0000\n",                        \
      "Cannot encode character\n", "Invalid digit in a character reference\n", "Unknown entity\n",       \
      "Elements nested deeper than 1024\n"
