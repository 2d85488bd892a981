// Number formats and texts of the status record and the status page. Pure
// functions, independent of the locale; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korva::status {

// Sums over the listener table for one record. Kept in 64 bits so that many
// listeners never overflow a field.
struct RecordSums {
    int64_t connections = 0;
    int64_t up_total = 0;
    int64_t down_total = 0;
    int64_t up_speed = 0;
    int64_t down_speed = 0;
};

// "connections|up total|down total|up speed|down speed|pid", plain decimals.
std::string FormatRecord(const RecordSums& sums, int pid);

// A per-cycle byte count as KB with exactly two decimals: 1536 -> "1.50".
std::string FormatKilobytes(int32_t bytes);

// An integer with "," between groups of three digits: 1234567 -> "1,234,567".
std::string GroupThousands(int64_t value);

struct PageEntry {
    std::size_t number = 0;  // from 1, in table order
    std::string address;     // SERVER_ADDR of the listener, may be empty
    std::string port;        // SERVER_PORT of the listener, may be empty
    int32_t connections = 0;
    int32_t up_speed = 0;
    int32_t down_speed = 0;
    int64_t up_total = 0;
    int64_t down_total = 0;
};

// Appends one listener's lines of the page (GBK).
void AppendPageEntry(std::string* body, const PageEntry& entry);

// The header block sent with the page, without a final CRLF.
std::string PageHeaders(std::size_t body_length);

}  // namespace korva::status
