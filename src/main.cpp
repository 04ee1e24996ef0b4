/*
 * Starts the application, passing run() a factory for the GTK shell when that shell is built in.
 */
#include "app/run.hpp"

#ifdef TOVIMAR_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
#ifdef TOVIMAR_HAVE_GTK_SHELL
  tovimar::run(argc, argv, [](tovimar::ShellHooks hooks) -> std::unique_ptr<tovimar::Shell> {
    return tovimar::GtkShell::create(std::move(hooks));
  });
#else
  tovimar::run(argc, argv);
#endif
}
