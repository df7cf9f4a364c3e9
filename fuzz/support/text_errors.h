#pragma once

// The beginnings of the JSON and simplified-JSON readers' messages, for the known lists of targets
// that read text: what a text that is no JSON is refused with.
#define TUNDRA_FUZZ_TEXT_ERRORS                                                                        \
  "End of string while skipping whitespace : ", "Unexpected character : ",                            \
      "Arrays and objects nested deeper than ", "Unknown escape character : ", "Bad comment : ",       \
      "Assertion failed: _start < _end\nReached end while looking for character ",                     \
      "Assertion failed: *_start == c\nCharacter ",                                                    \
      "Assertion failed: _start < _end\nReached end of string while parsing : ",                       \
      "Assertion failed: _start + 2 < _end\nReached end of data while parsing : ",                     \
      "Assertion failed: *_start >= '1' && *_start <= '9'\nExpected number between 1 and 9 : ",        \
      "Assertion failed: _start < _end && *_start >= '0' && *_start <= '9'\nExpected number between 1 and 9 : "
