/*
 * Shows one tray icon with its menu through the indicator library and passes clicks on menu items
 * to the application's handler. The setters run on the GTK thread through on_main and fail once
 * release() has dropped the indicator. Pictures reach the indicator as PNG files in a folder that
 * the backend creates and removes, and a new menu replaces the old one whole. Each clickable item
 * carries its id in a small link object, which leads from the GTK signal back to item_activated.
 */
#include "shell/gtk/indicator_tray.hpp"

#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"

#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <exception>

namespace tandrel::shell::gtk {
namespace {

constexpr const char* kItemKey = "tandrel-item";

// Owned by the menu item it is attached to and freed with the item's data. The tray pointer is
// borrowed, which holds because the tray destroys its menu in release().
struct ItemLink {
    IndicatorTray* tray;
    std::string id;
};

void on_item(GtkMenuItem* item, gpointer) {
    auto* link = static_cast<ItemLink*>(g_object_get_data(G_OBJECT(item), kItemKey));
    if (link) link->tray->item_activated(link->id);
}

void free_link(gpointer data) { delete static_cast<ItemLink*>(data); }

}  // namespace

// The indicator has to exist before the icon and the menu are applied, since both are set on it. A
// picture that cannot be used does not stop the tray from being made: the error is dropped and the
// tray goes on without it.
IndicatorTray::IndicatorTray(GtkBackend& backend, TrayOptions options, std::filesystem::path icon_dir)
    : backend_(backend),
      id_(options.id),
      on_menu_(std::move(options.on_menu_event)),
      on_icon_(std::move(options.on_icon_event)),
      icon_dir_(std::move(icon_dir)) {
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, options.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (options.icon) (void)apply_icon(*options.icon);
    // Built even when there are no entries, because the indicator library does not show an
    // indicator that has no menu.
    build_menu(options.menu);
}

// Reads backend_, a plain reference, so a tray must not outlive its backend. The thread is checked
// because GTK objects may be released on their own thread only.
IndicatorTray::~IndicatorTray() {
    if (backend_.is_main_thread()) release();
}

// The handlers go first, so an activation during the teardown reaches nobody. Null checks and
// resets make a second call harmless, as when the backend releases the tray and the destructor
// follows.
void IndicatorTray::release() {
    on_menu_ = nullptr;
    on_icon_ = nullptr;
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
        menu_ = nullptr;
    }
    if (indicator_) {
        g_object_unref(indicator_);
        indicator_ = nullptr;
    }
}

void IndicatorTray::build_menu(const Menu& menu) {
    GtkWidget* fresh = gtk_menu_new();
    // Takes a reference of the tray's own, which release() or the next build_menu drops.
    g_object_ref_sink(fresh);
    for (const auto& entry : menu.items) {
        GtkWidget* item = nullptr;
        if (entry.kind == MenuItem::Kind::Separator) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            // An entry without an id is shown but gets neither a link nor a signal, so clicking it
            // reports nothing and activate() cannot find it.
            if (!entry.id.empty()) {
                g_object_set_data_full(G_OBJECT(item), kItemKey, new ItemLink{this, entry.id}, free_link);
                g_signal_connect(item, "activate", G_CALLBACK(on_item), nullptr);
            }
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(fresh), item);
        gtk_widget_show(item);
    }
    // The indicator is switched to the new menu before the old one is destroyed, so it does not
    // hold a destroyed widget in between.
    if (indicator_) app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
    menu_ = fresh;
}

Result<void> IndicatorTray::apply_icon(const Image& image) {
    // Pixels are four bytes each without row padding, so a 22 x 22 picture must have exactly 22 *
    // 22 * 4 = 1936 bytes. Anything shorter would let the PNG writer read past the end. The
    // product is computed as size_t so that it is not cut to the width of the fields.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return fail("could not set the tray icon: the picture is damaged");
    }
    // The pixbuf borrows the pixels without copying them, so `image` must stay alive until the
    // unref below. The row length is width * 4, which is 88 bytes for a width of 22.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    // A new file name per picture defeats the caches of the indicator and the tray host.
    std::string name = fmt::format("{}-{}", id_, ++icon_serial_);
    // For the id "main", serial 1 gives "main-1.png" and serial 2 gives "main-2.png". Earlier
    // files stay in the folder until the backend removes it.
    auto path = icon_dir_ / (name + ".png");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    // On a failed write the indicator is left untouched and keeps the picture it had.
    if (!saved) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("could not write {}: {}", path.string(), why);
    }
    // The indicator gets the file's full path, not a name in a theme folder: given a folder, it adds it to the
    // icon theme, and where no tray host is on the bus its fallback status icon then reads past the end of
    // the theme's search path (a crash under AddressSanitizer).
    app_indicator_set_icon_full(indicator_, path.c_str(), id_.c_str());
    return ok();
}

Result<void> IndicatorTray::set_menu(Menu menu) {
    return backend_.on_main([this, &menu]() -> Result<void> {
        // Tested inside the main-thread work, where release() also runs, so the indicator cannot
        // vanish between the test and its use.
        if (!indicator_) return fail("the tray icon {} is gone", id_);
        build_menu(menu);
        return ok();
    });
}

Result<void> IndicatorTray::set_tooltip(std::string tooltip) {
    // Indicators have no tooltip; hosts show the title where a tooltip would be.
    return backend_.on_main([this, &tooltip]() -> Result<void> {
        if (!indicator_) return fail("the tray icon {} is gone", id_);
        app_indicator_set_title(indicator_, tooltip.c_str());
        return ok();
    });
}

Result<void> IndicatorTray::set_icon(std::optional<Image> icon) {
    return backend_.on_main([this, &icon]() -> Result<void> {
        if (!indicator_) return fail("the tray icon {} is gone", id_);
        if (!icon) {
            app_indicator_set_icon_full(indicator_, "", id_.c_str());
            return ok();
        }
        return apply_icon(*icon);
    });
}

Result<void> IndicatorTray::set_icon_as_template(bool) {
    // A monochrome template picture is a macOS menu-bar notion; indicator hosts draw what they are given.
    return ok();
}

Result<void> IndicatorTray::set_visible(bool visible) {
    return backend_.on_main([this, visible]() -> Result<void> {
        if (!indicator_) return fail("the tray icon {} is gone", id_);
        // Passive hides the icon but keeps the indicator with its menu and picture, so showing it
        // again needs no rebuild.
        app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return ok();
    });
}

// Reads the live GTK menu rather than a stored description, so it reflects what was really built;
// after release() the list is empty. It must run on the GTK thread.
std::vector<IndicatorTray::ShownItem> IndicatorTray::shown_items() const {
    std::vector<ShownItem> out;
    if (!menu_) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* node = children; node; node = node->next) {
        GtkWidget* item = GTK_WIDGET(node->data);
        ShownItem shown;
        shown.separator = GTK_IS_SEPARATOR_MENU_ITEM(item);
        shown.enabled = gtk_widget_get_sensitive(item);
        // GTK's separator is a kind of menu item too, so it is told apart by type, and its label
        // is not asked for.
        if (!shown.separator) {
            const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
            shown.label = text ? text : "";
        }
        out.push_back(std::move(shown));
    }
    // The list belongs to the caller but the widgets in it do not, so just the list is freed.
    g_list_free(children);
    return out;
}

bool IndicatorTray::activate(const std::string& item_id) {
    if (!menu_) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    bool found = false;
    // Stops after the first match. The handler may replace the menu during the activation, which
    // destroys these items, so no item is touched afterwards; the list itself is a separate copy
    // and can still be freed.
    for (GList* node = children; node && !found; node = node->next) {
        GtkWidget* item = GTK_WIDGET(node->data);
        auto* link = static_cast<ItemLink*>(g_object_get_data(G_OBJECT(item), kItemKey));
        // An insensitive item is passed over as a real click would be, and the search goes on, so
        // an enabled item with the same id further down can still match.
        if (link && link->id == item_id && gtk_widget_is_sensitive(item)) {
            gtk_menu_item_activate(GTK_MENU_ITEM(item));
            found = true;
        }
    }
    g_list_free(children);
    return found;
}

// The handler needs the application, which comes from the sink, so a click before one is attached
// is dropped.
void IndicatorTray::item_activated(const std::string& item_id) {
    if (!on_menu_ || !backend_.sink()) return;
    // The call comes from a GTK signal, and an exception must not unwind through GTK's C code, so
    // it ends here: standard ones are written to the diagnostics, others are swallowed.
    try {
        on_menu_(backend_.sink()->app(), item_id);
    } catch (const std::exception& e) {
        diagnostics::write("the menu handler of {} failed: {}", id_, e.what());
    } catch (...) {
    }
}

}  // namespace tandrel::shell::gtk
