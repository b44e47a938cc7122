// Byte classes as the C library sees them in the POSIX locale, whatever the
// environment says: the parsing rules must not change with a locale.
#pragma once

/// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// A decimal digit.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// A control byte other than HTAB, which no field value, status line or
/// trailer line may hold.
inline bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}
