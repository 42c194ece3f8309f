/* Preloaded into the program by bench/glass_bench (LD_PRELOAD) to run, once the page has loaded,
 * the script in GLASS_PAGE_SCRIPT in the page, where it reaches the program through the page's own
 * bridge (window.__rdInvoke) as the page's calls do: the benchmark asks for the frame rate through
 * set_fps, a command that the page itself never calls. Nothing else of the program is touched.
 * The web engine's processes are started without it. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <glib-object.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*load_uri_fn)(gpointer view, const char* uri);
typedef void (*evaluate_fn)(gpointer view, const char* script, gssize length, const char* world,
                            const char* source_uri, gpointer cancellable, gpointer callback,
                            gpointer user_data);

enum { WEBKIT_LOAD_FINISHED = 3 };

static char* script;

__attribute__((constructor)) static void take_script(void) {
  const char* text = getenv("GLASS_PAGE_SCRIPT");
  if (text != NULL && text[0] != '\0')
    script = g_strdup(text);
  unsetenv("LD_PRELOAD");
}

static void on_load_changed(GObject* view, int event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || script == NULL)
    return;
  evaluate_fn evaluate = (evaluate_fn)dlsym(RTLD_DEFAULT, "webkit_web_view_evaluate_javascript");
  if (evaluate == NULL) {
    fprintf(stderr, "glass_page_call: no webkit_web_view_evaluate_javascript\n");
    return;
  }
  evaluate(view, script, -1, NULL, NULL, NULL, NULL, NULL);
  fprintf(stderr, "glass_page_call: ran %s\n", script);
  g_clear_pointer(&script, g_free);
}

void webkit_web_view_load_uri(gpointer view, const char* uri) {
  load_uri_fn real = (load_uri_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (script != NULL)
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  real(view, uri);
}
