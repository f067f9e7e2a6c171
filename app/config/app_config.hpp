#pragma once
// What the desktop program knows about itself at build time: its identity, its one window and
// its embedded page. Nothing here is read from a file at run time.

#include <string_view>

namespace pallorin {

struct SemanticVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

struct WindowConfig {
    std::string_view label;
    std::string_view url;  // a page of the embedded assets
    std::string_view title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    SemanticVersion semantic_version;
    std::string_view identifier;  // names the application data folder
    std::string_view description;
    std::string_view package_name;
    WindowConfig window;
    // The program class the window manager groups the window by.
    std::string_view program_class;
    // The page and its files are served from this origin only.
    std::string_view scheme;
    std::string_view host;
};

inline constexpr AppConfig kAppConfig{
    .product_name = "Pallorin",
    .version = "0.1.16",
    .semantic_version = {0, 1, 16},
    .identifier = "com.pallorin.app",
    .description = "Pallorin \u2014 private on-device meeting transcriber",
    .package_name = "pallorin",
    .window =
        {
            .label = "main",
            .url = "index.html",
            .title = "Pallorin",
            .width = 1120,
            .height = 800,
            .min_width = 390,
            .min_height = 640,
        },
    .program_class = "pallorin",
    .scheme = "pallorin",
    .host = "localhost",
};

// Built on a thread of its own at start-up; every value is fixed, so it cannot fail.
const AppConfig& build_app_context();

}  // namespace pallorin
