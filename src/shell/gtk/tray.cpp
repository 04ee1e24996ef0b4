// The status-bar icon and its menu.
#include "shell/gtk/gtk_shell_impl.hpp"

namespace tovimar {

bool GtkShellImpl::create_tray(std::string_view status_text) {
  bool ok = false;
  std::string text(status_text);
  // GTK widgets may only be touched on the main thread. If the loop is already ending, another
  // thread's call is dropped and ok stays false.
  call_main([&] { ok = build_tray(text); });
  return ok;
}

void GtkShellImpl::set_tray_status(std::string_view text) {
  std::string t(text);
  call_main([this, t] {
    // Before create_tray has built the menu there is no status item, and the new text is dropped.
    if (status_item_) gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), t.c_str());
  });
}

bool GtkShellImpl::build_tray(const std::string& status_text) {
  GtkWidget* menu = gtk_menu_new();
  status_item_ = gtk_menu_item_new_with_label(status_text.c_str());
  // Greyed out, the entry shows the status but cannot be chosen.
  gtk_widget_set_sensitive(status_item_, FALSE);
  GtkWidget* open = gtk_menu_item_new_with_label("Open Tovimar");
  GtkWidget* add = gtk_menu_item_new_with_label("Add Folder…");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Tovimar");
  for (GtkWidget* item : {status_item_, open, add}) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  auto connect = [this](GtkWidget* item, const char* id) {
    // Only the pointer is stored, not a copy, so ids must live as long as the menu; the string
    // literals passed below do.
    g_object_set_data(G_OBJECT(item), "tovimar-id", const_cast<char*>(id));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* me = static_cast<GtkShellImpl*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tovimar-id"));
                       if (me->hooks_.on_tray_menu) me->hooks_.on_tray_menu(id);
                     }),
                     this);
  };
  connect(open, "open");
  connect(add, "add");
  connect(quit, "quit");
  // Menu items start hidden, so without this the indicator's menu would have nothing visible in
  // it.
  gtk_widget_show_all(menu);
  indicator_ = app_indicator_new("main", "video-x-generic", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return false;
  app_indicator_set_title(indicator_, "Tovimar");
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  tray_menu_ = menu;
  return true;
}

}  // namespace tovimar
