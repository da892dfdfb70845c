// The product's name, which names its folders, files and programs.
#pragma once

namespace quillar {

inline constexpr const char* productName = "KORVENTAQuillar";

} // namespace quillar
