#include "report/json.hpp"

#include <cstdio>

#include "extract/text.hpp"

namespace quarnel::report {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    text::for_each_escaped_char(s, [&](char32_t cp, std::string_view bytes, bool) {
        switch (cp) {
            case '"': out += "\\\""; return;
            case '\\': out += "\\\\"; return;
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            case '\b': out += "\\b"; return;
            case '\f': out += "\\f"; return;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out += bytes;
        }
    });
    out += '"';
}

std::string records_json(const std::vector<VulnerableRow>& rows, std::string_view summary_file) {
    std::string out = "[";
    bool first = true;
    for (const VulnerableRow& row : rows) {
        out += first ? "\n  {" : ",\n  {";
        first = false;
        const std::pair<const char*, std::string_view> fields[] = {
            {"ap_name", row.ap_name},
            {"ap_model", row.ap_model},
            {"ap_ip", row.ap_ip},
            {"recovery", row.recovery},
            {"active_boot_part", row.active_boot_part},
            {"partition_note", row.partition_note},
            {"summary_file", summary_file},
        };
        bool first_field = true;
        for (const auto& [key, value] : fields) {
            if (!first_field) out += ", ";
            first_field = false;
            out += '"';
            out += key;
            out += "\": ";
            append_json_string(out, value);
        }
        out += '}';
    }
    out += first ? "]\n" : "\n]\n";
    return out;
}

}  // namespace quarnel::report
