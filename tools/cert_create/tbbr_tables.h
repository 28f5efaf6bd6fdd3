// The keys, extensions and certificates of the boot chain of trust.
#pragma once

#include <array>
#include <cstddef>

constexpr size_t KEY_COUNT = 8;
constexpr size_t EXTENSION_COUNT = 37;
constexpr size_t CERT_COUNT = 25;
constexpr size_t CERT_MAX_EXTENSIONS = 5;

struct KeyInfo {
    const char* option;
    const char* description;
    const char* help;
};

enum ExtensionValueType { EXT_VALUE_INTEGER, EXT_VALUE_OCTET_STRING };

enum ExtensionKind { EXT_KIND_NV_COUNTER = 0, EXT_KIND_PUBLIC_KEY = 1, EXT_KIND_IMAGE_HASH = 2 };

struct ExtensionInfo {
    const char* oid;
    const char* short_name;
    const char* long_name;
    const char* option;  // null: the extension takes no argument
    const char* help;
    ExtensionValueType value_type;
    ExtensionKind kind;
    int attribute;  // key index of a public key, counter number of an NV counter
    bool optional;
};

struct CertInfo {
    const char* option;
    const char* cn;
    const char* help;
    int key;
    int issuer;
    std::array<int, CERT_MAX_EXTENSIONS> extensions;
    int extension_count;
};

extern const KeyInfo key_table[KEY_COUNT];
extern const ExtensionInfo extension_table[EXTENSION_COUNT];
extern const CertInfo cert_table[CERT_COUNT];
