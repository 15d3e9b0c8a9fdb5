// The launcher images, the products' drawn icons and the manifest, taken into
// the packer when it is built (the assembler finds them on its include path).
#ifdef _WIN32
  .section .rdata,"dr"
#else
  .section .rodata
#endif
#define EMBED(symbol, file) \
  .balign 16; .globl symbol; symbol: .incbin file; .globl symbol##_end; symbol##_end:

EMBED(launcher_image_default_gui, "default-gui.img")
EMBED(launcher_image_default_console, "default-console.img")
EMBED(launcher_image_cached_gui, "cached-gui.img")
EMBED(launcher_image_cached_console, "cached-console.img")
EMBED(launcher_image_shell_gui, "shell-gui.img")
EMBED(launcher_image_default_gui_splash, "default-gui-splash.img")
EMBED(launcher_image_cached_gui_splash, "cached-gui-splash.img")
EMBED(icon_halvaren_1, "halvaren/icon1.png")
EMBED(icon_halvaren_2, "halvaren/icon2.png")
EMBED(icon_halvaren_3, "halvaren/icon3.png")
EMBED(icon_halvaren_4, "halvaren/icon4.png")
EMBED(icon_halvaren_5, "halvaren/icon5.png")
EMBED(icon_halvaren_6, "halvaren/icon6.png")
EMBED(icon_halvaren_7, "halvaren/icon7.png")
EMBED(icon_morrowquill_1, "morrowquill/icon1.png")
EMBED(icon_morrowquill_2, "morrowquill/icon2.png")
EMBED(icon_morrowquill_3, "morrowquill/icon3.png")
EMBED(icon_morrowquill_4, "morrowquill/icon4.png")
EMBED(icon_morrowquill_5, "morrowquill/icon5.png")
EMBED(icon_morrowquill_6, "morrowquill/icon6.png")
EMBED(icon_morrowquill_7, "morrowquill/icon7.png")
EMBED(launcher_manifest, "launcher.manifest")
EMBED(icon_tables, "icon-tables.bin")
#ifndef _WIN32
  .section .note.GNU-stack,"",@progbits
#endif
