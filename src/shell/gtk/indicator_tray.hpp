#pragma once

// A tray icon through the indicator library (StatusNotifierItem, with the library's own fallback where no
// tray host listens). Its menu is rebuilt whole on every change; a click on an item reaches the menu handler
// on the main thread.

#include "shell/tray.hpp"

#include <filesystem>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tandrel::shell::gtk {

class GtkBackend;

class IndicatorTray final : public TrayIcon {
public:
    // Main thread. `icon_dir` is a private folder where icons are written for the indicator to read.
    IndicatorTray(GtkBackend& backend, TrayOptions options, std::filesystem::path icon_dir);
    ~IndicatorTray() override;

    const std::string& id() const override { return id_; }
    Result<void> set_menu(Menu menu) override;
    Result<void> set_tooltip(std::string tooltip) override;
    Result<void> set_icon(std::optional<Image> icon) override;
    Result<void> set_icon_as_template(bool as_template) override;
    Result<void> set_visible(bool visible) override;

    // What tests reach. Main thread.
    GtkWidget* menu_widget() const { return menu_; }
    // The items as GTK shows them: label, sensitivity, separator.
    struct ShownItem {
        std::string label;
        bool enabled = false;
        bool separator = false;
    };
    std::vector<ShownItem> shown_items() const;
    // Activates the item with that id as a click would; false when there is no enabled one.
    bool activate(const std::string& item_id);
    // Releases the handlers and the indicator (the application ends).
    void release();

    void item_activated(const std::string& item_id);

private:
    void build_menu(const Menu& menu);
    Result<void> apply_icon(const Image& image);

    GtkBackend& backend_;
    const std::string id_;
    MenuEventHandler on_menu_;
    TrayIconEventHandler on_icon_;
    std::filesystem::path icon_dir_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    unsigned icon_serial_ = 0;
};

}  // namespace tandrel::shell::gtk
