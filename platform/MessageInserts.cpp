/*
 * Expands numbered inserts in one left-to-right pass, copying every other character unchanged.
 */
#include "platform/MessageInserts.h"

std::string ExpandInserts(std::string_view tmpl, const std::vector<std::string>& args,
                          std::string_view missing) {
    std::string out;
    out.reserve(tmpl.size() + 64);
    for (size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c != '%' || i + 1 >= tmpl.size()) {
            out += c;
            continue;
        }
        char n = tmpl[i + 1];
        if (n == '%') {
            out += '%';
            ++i;
            continue;
        }
        // "%0" or "%" before a non-digit stays a literal percent sign; the following character is
        // copied on the next pass.
        if (n < '1' || n > '9') {
            out += c;
            continue;
        }
        size_t index = size_t(n - '0');
        ++i;
        // At most two digits are read: with one argument, "%12" gives the placeholder and "%123"
        // gives the placeholder followed by "3".
        if (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
            index = index * 10 + size_t(tmpl[i + 1] - '0');
            ++i;
        }
        if (index <= args.size())
            out += args[index - 1];
        else
            out += missing;
    }
    return out;
}
