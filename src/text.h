// Byte classes as the C library sees them in the POSIX locale, whatever the
// environment says: the parsing rules must not change with a locale.
#pragma once

#include <cstddef>
#include <cstring>

/// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// A decimal digit.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/// A token character of RFC 9110 §5.6.2: what methods and field names are
/// made of.
inline bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) {
        return true;
    }
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

/// Any control byte, HTAB included: none may stand in a request line, where
/// a tab is a separator some parsers take and others refuse.
inline bool is_control(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

/// A control byte other than HTAB, which no field value, status line or
/// trailer line may hold (RFC 9110 §5.5): strict parsers refuse them.
inline bool is_field_control(char c) {
    return c != '\t' && is_control(c);
}

/// True when one of the `length` bytes at `text` is a control byte, a tab
/// included.
inline bool has_control(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (is_control(text[i])) {
            return true;
        }
    }
    return false;
}

/// True when one of the `length` bytes at `text` is a control byte other
/// than HTAB.
inline bool has_field_control(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (is_field_control(text[i])) {
            return true;
        }
    }
    return false;
}

/// The line end that every line the program writes ends with.
inline constexpr char kLineEnd[] = "\r\n";
