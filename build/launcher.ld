/* Section layout of every launcher executable (GNU ld, pei-x86-64).

   Builds around different bundles must share their code byte for byte but for
   the bundle length. So everything the code refers to keeps its address from
   build to build: the sections that the code reaches come first, .rdata after
   them with the build's texts in fixed-size slots (build/link-launcher) and
   the bundle at its very end, and the per-build resources only after that.

   No C library is linked: the C library's tables (constructors, .CRT, TLS,
   pseudo-relocations) have no reader here, so the link fails if anything
   brings them in. */
OUTPUT_FORMAT(pei-x86-64)
SECTIONS
{
  /* First, so that nothing else claims these. The compiler's identification
     strings (.rdata$zzz) would otherwise sort after the bundle. */
  /DISCARD/ :
  {
    *(.rdata$zzz)
    *(.debug$S) *(.debug$T) *(.debug$F)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
  }

  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    KEEP (*(SORT_NONE(.init)))
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    *(.gnu.linkonce.t.*)
    __ctors_start = .;
    KEEP (*(.ctors)) KEEP (*(.ctor)) KEEP (*(SORT_BY_NAME(.ctors.*)))
    KEEP (*(.dtors)) KEEP (*(.dtor)) KEEP (*(SORT_BY_NAME(.dtors.*)))
    __ctors_end = .;
    KEEP (*(SORT_NONE(.fini)))
    *(.gcc_exc)
    KEEP (*(.gcc_except_table))
  }
  ASSERT(__ctors_end == __ctors_start, "static constructors need a C library start-up, which the launcher does not have")

  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
  }
  .eh_frame BLOCK(__section_alignment__) : { KEEP (*(.eh_frame*)) }
  .pdata BLOCK(__section_alignment__) : { KEEP (*(.pdata*)) }
  .xdata BLOCK(__section_alignment__) : { KEEP (*(.xdata*)) }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(COMMON)
  }
  .idata BLOCK(__section_alignment__) :
  {
    /* Grouped the way ld's import machinery expects (see pep.em). */
    KEEP (SORT(*)(.idata$2))
    KEEP (SORT(*)(.idata$3))
    LONG (0); LONG (0); LONG (0); LONG (0); LONG (0);
    . = ALIGN(8);
    KEEP (SORT(*)(.idata$4))
    __IAT_start__ = .;
    SORT(*)(.idata$5)
    __IAT_end__ = .;
    KEEP (SORT(*)(.idata$6))
    KEEP (SORT(*)(.idata$7))
  }

  /* Last of what the code refers to. .rdata$zz_bundle sorts after every
     other .rdata$ input: nothing follows the bundle in this section. */
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
  }

  /* Anything of the C library's that must not be there. */
  .CRT BLOCK(__section_alignment__) : { __crt_start = .; *(SORT(.CRT$*)) __crt_end = .; }
  .tls BLOCK(__section_alignment__) : { __tls_start = .; *(.tls) *(.tls$*) __tls_end = .; }
  .rdata_runtime_pseudo_reloc : { __psr_start = .; *(.rdata_runtime_pseudo_reloc) __psr_end = .; }
  ASSERT(__crt_end == __crt_start, "C library initialisers (.CRT) are not supported")
  ASSERT(__tls_end == __tls_start, "thread-local storage is not supported")
  ASSERT(__psr_end == __psr_start, "data imported from a DLL (pseudo-relocations) is not supported")

  .rsrc BLOCK(__section_alignment__) : SUBALIGN(4)
  {
    KEEP (*(.rsrc))
    KEEP (*(.rsrc$*))
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
}
