// Byte classes as the C library sees them in the POSIX locale, whatever the
// environment says: the parsing rules must not change with a locale.
#pragma once

/// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
