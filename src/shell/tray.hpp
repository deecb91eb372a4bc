#pragma once

// Tray icons with a menu that is rebuilt whole, and their click events.

#include "common/result.hpp"
#include "shell/geometry.hpp"
#include "shell/image.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::shell {

struct MenuItem {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;     // empty for a separator
    std::string text;
    bool enabled = true;

    static MenuItem item(std::string id, std::string text) { return {Kind::Item, std::move(id), std::move(text), true}; }
    // A disabled line without id.
    static MenuItem label(std::string text) { return {Kind::Item, {}, std::move(text), false}; }
    static MenuItem separator() { return {Kind::Separator, {}, {}, false}; }
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Menu {
    std::vector<MenuItem> items;
    friend bool operator==(const Menu&, const Menu&) = default;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Leave };
    Kind kind = Kind::Click;
    PhysicalPosition position;
};

class AppHandle;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;
using TrayIconEventHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TrayOptions {
    std::string id;
    std::optional<Image> icon;
    bool icon_as_template = false;
    std::string tooltip;
    Menu menu;
    bool show_menu_on_left_click = true;
    MenuEventHandler on_menu_event;       // called on the main thread
    TrayIconEventHandler on_icon_event;   // called on the main thread
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    // Replaces the whole menu; callers on other threads wait until the main thread has applied it.
    virtual Result<void> set_menu(Menu menu) = 0;
    virtual Result<void> set_tooltip(std::string tooltip) = 0;
    virtual Result<void> set_icon(std::optional<Image> icon) = 0;
    virtual Result<void> set_icon_as_template(bool as_template) = 0;
    virtual Result<void> set_visible(bool visible) = 0;
};

}  // namespace tandrel::shell
