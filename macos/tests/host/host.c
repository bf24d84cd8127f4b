/* A host written in C loads the built library as the desktop application
 * does: by path, with dlopen, finding the thirteen functions with dlsym. It
 * also reads the library's dynamic symbol table and fails on any exported
 * symbol besides those thirteen, then calls the functions that need no
 * running main loop. */
#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nudgewise/nudgewise.h"

static const char *const interface[] = {
    "nw_is_accessibility_trusted",  "nw_start_focus_polling",       "nw_stop_focus_polling",
    "nw_start_keyboard_hook",       "nw_stop_keyboard_hook",        "nw_set_consume_keys",
    "nw_set_focus_change_callback", "nw_set_key_down_callback",     "nw_insert_text",
    "nw_sample_screen_color",       "nw_refresh_focus_now",         "nw_free_focus_context",
    "nw_set_ignored_bundle_identifier",
};
enum { interfaceSize = sizeof interface / sizeof interface[0] };

static int failures = 0;

static void fail(const char *what, const char *detail) {
    fprintf(stderr, "FAIL: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    ++failures;
}

static int inInterface(const char *name) {
    for (int i = 0; i < interfaceSize; ++i)
        if (strcmp(interface[i], name) == 0) return 1;
    return 0;
}

static unsigned char *readFile(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    if (!file) return NULL;
    unsigned char *bytes = NULL;
    if (fseek(file, 0, SEEK_END) == 0) {
        long length = ftell(file);
        if (length > 0 && fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)length)) != NULL) {
            if (fread(bytes, 1, (size_t)length, file) != (size_t)length) {
                free(bytes);
                bytes = NULL;
            } else {
                *size = (size_t)length;
            }
        }
    }
    fclose(file);
    return bytes;
}

/* Every symbol the library defines and exports, checked against the interface. */
static void checkExports(const char *path) {
    size_t size = 0;
    unsigned char *image = readFile(path, &size);
    if (!image || size < sizeof(Elf64_Ehdr)) {
        fail("cannot read the library", path);
        free(image);
        return;
    }
    const Elf64_Ehdr *header = (const Elf64_Ehdr *)image;
    if (memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shoff + (size_t)header->e_shnum * sizeof(Elf64_Shdr) > size) {
        fail("not a 64-bit ELF file", path);
        free(image);
        return;
    }
    const Elf64_Shdr *sections = (const Elf64_Shdr *)(image + header->e_shoff);
    int exported = 0, found = 0;
    for (int s = 0; s < header->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_DYNSYM) continue;
        found = 1;
        const Elf64_Shdr *strings = &sections[sections[s].sh_link];
        const Elf64_Sym *symbols = (const Elf64_Sym *)(image + sections[s].sh_offset);
        const size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; ++i) {
            const Elf64_Sym *symbol = &symbols[i];
            const int binding = ELF64_ST_BIND(symbol->st_info);
            if (symbol->st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
            const char *name = (const char *)(image + strings->sh_offset + symbol->st_name);
            if (!inInterface(name))
                fail("exports a symbol outside the interface", name);
            else
                ++exported;
        }
    }
    if (!found) fail("no dynamic symbol table", path);
    if (exported != interfaceSize) fail("does not export each interface function exactly once", NULL);
    free(image);
}

static bool keyCallback(const NWKeyEvent *event, void *userData) {
    (void)event;
    (void)userData;
    return false;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/libNudgewise\n", argv[0]);
        return 2;
    }
    checkExports(argv[1]);

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fail("dlopen", dlerror());
        return 1;
    }
    void *functions[interfaceSize];
    for (int i = 0; i < interfaceSize; ++i)
        if (!(functions[i] = dlsym(library, interface[i]))) fail("dlsym", interface[i]);
    if (failures) return 1;

    /* Object pointers to function pointers, as dlsym's users must. */
    bool (*isTrusted)(void);
    uint32_t (*sampleColor)(double, double);
    bool (*insertText)(const char *);
    NWFocusContext *(*refreshFocus)(void);
    void (*freeFocus)(NWFocusContext *);
    void (*setKeyCallback)(NWKeyDownCallback, void *);
    void (*setIgnored)(const char *);
    memcpy(&isTrusted, &functions[0], sizeof isTrusted);
    memcpy(&insertText, &functions[8], sizeof insertText);
    memcpy(&sampleColor, &functions[9], sizeof sampleColor);
    memcpy(&refreshFocus, &functions[10], sizeof refreshFocus);
    memcpy(&freeFocus, &functions[11], sizeof freeFocus);
    memcpy(&setKeyCallback, &functions[7], sizeof setKeyCallback);
    memcpy(&setIgnored, &functions[12], sizeof setIgnored);

    /* Over the simulated platform: trusted, no screen image, nothing focused. */
    if (!isTrusted()) fail("nw_is_accessibility_trusted", "false");
    if (sampleColor(10, 10) != 0xFFFFFFu) fail("nw_sample_screen_color", "not the failure colour");
    freeFocus(NULL);
    if (insertText(NULL)) fail("nw_insert_text(NULL)", "true");
    /* The host's main thread is the library's main thread: this runs at once. */
    if (!insertText("hi")) fail("nw_insert_text", "false");
    setKeyCallback(keyCallback, NULL);
    setIgnored("com.example.host");
    setIgnored(NULL);
    NWFocusContext *context = refreshFocus();
    if (context) {
        fail("nw_refresh_focus_now", "a context with nothing focused");
        freeFocus(context);
    }
    if (failures) return 1;
    puts("libNudgewise: the thirteen functions, nothing else exported");
    return 0;
}
