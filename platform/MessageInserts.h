// Message templates with numbered inserts: "%1" to "%99" are replaced by the
// corresponding argument (1-based); "%%" is a percent sign. A missing
// argument is replaced by the given placeholder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::string ExpandInserts(std::string_view tmpl, const std::vector<std::string>& args,
                          std::string_view missing = "");
