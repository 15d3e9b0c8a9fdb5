# Builds a program of an automake project as a run_code DLL for the launcher,
# with the compile and link commands of the program's own Makefile: its
# definitions (-DHAVE_CONFIG_H or the -D list configure wrote), include
# paths, flags, objects, libraries and LIBS, through libtool where the
# project links with it. Configure and build the project for Windows first:
#
#   ./configure --host=x86_64-w64-mingw32 && make
#   make -f Makefile -f <this file> onefile-dll ONEFILE_PROGRAM=prog ONEFILE_MAIN=src/main.c
#
# in the folder of the Makefile that builds the program (make -C src ... for
# a recursive project). Variables:
#   ONEFILE_PROGRAM  the program as bin_PROGRAMS names it (without .exe)
#   ONEFILE_MAIN     its source that defines main, as its _SOURCES names it
#   ONEFILE_DLL      the DLL to write (default onefile/<program>.dll)
#   ONEFILE_ENTRY    MAIN (ANSI code page, the default), MAIN_UTF8 or WMAIN
#                    (onefile_app.h says which to take)
# Only the file with main is compiled again, with main renamed; the
# program's other objects are the ones make built. The C and C++ run times
# are linked statically: the launcher finds DLLs only beside the main one
# and in the system folder.

_onefile_here := $(dir $(lastword $(MAKEFILE_LIST)))
# Installed: share/QeltraOnefile/ beside include/; in the source tree: sdk/.
ONEFILE_INCLUDE ?= $(if $(wildcard $(_onefile_here)onefile_app.h),$(_onefile_here),$(_onefile_here)../../include)
ONEFILE_ENTRY ?= MAIN
ONEFILE_DLL ?= onefile/$(ONEFILE_PROGRAM).dll

# automake's name for the program's variables: jq -> jq, my-prog -> my_prog.
_onefile_p := $(subst -,_,$(subst .,_,$(subst +,_,$(subst @,_,$(ONEFILE_PROGRAM)))))
_onefile_stem := $(basename $(notdir $(ONEFILE_MAIN)))
_onefile_cxx := $(filter %.cc %.cpp %.cxx %.C %.c++,$(ONEFILE_MAIN))
_onefile_defined = $(filter-out undefined,$(origin $(1)))

# automake's compile rule for the program's sources: a per-program
# _CPPFLAGS or _CFLAGS (_CXXFLAGS) takes the place of AM_CPPFLAGS or
# AM_CFLAGS (AM_CXXFLAGS).
_onefile_cppflags = $(if $(call _onefile_defined,$(_onefile_p)_CPPFLAGS),$($(_onefile_p)_CPPFLAGS),$(AM_CPPFLAGS))
_onefile_lang := $(if $(_onefile_cxx),CXX,C)
_onefile_flags = $(if $(call _onefile_defined,$(_onefile_p)_$(_onefile_lang)FLAGS),$($(_onefile_p)_$(_onefile_lang)FLAGS),$(AM_$(_onefile_lang)FLAGS)) $($(_onefile_lang)FLAGS)
_onefile_compiler = $(if $(_onefile_cxx),$(CXX),$(CC))
_onefile_compile = $(_onefile_compiler) $(DEFS) $(DEFAULT_INCLUDES) $(INCLUDES) $(_onefile_cppflags) $(CPPFLAGS) $(_onefile_flags)

# Its link: the program's own link command (with libtool when the project
# links through it), objects and libraries.
# automake links with the C++ driver when any source of the program is C++.
_onefile_cxx_sources = $(filter %.cc %.cpp %.cxx %.C %.c++,$($(_onefile_p)_SOURCES) $(nodist_$(_onefile_p)_SOURCES))
_onefile_link = $(if $(call _onefile_defined,$(_onefile_p)_LINK),$($(_onefile_p)_LINK),$(if $(_onefile_cxx_sources),$(CXXLINK),$(LINK)))
_onefile_ldadd = $(if $(call _onefile_defined,$(_onefile_p)_LDADD),$($(_onefile_p)_LDADD),$(LDADD))
_onefile_libtool = $(findstring --mode=link,$(_onefile_link))
# The object make built from ONEFILE_MAIN (main.o, or prog-main.o with
# per-program flags), and the others.
_onefile_main_objects = $(filter $(_onefile_stem).$(OBJEXT) %/$(_onefile_stem).$(OBJEXT) \
  $(_onefile_p)-$(_onefile_stem).$(OBJEXT) %/$(_onefile_p)-$(_onefile_stem).$(OBJEXT),$($(_onefile_p)_OBJECTS))
_onefile_objects = $(filter-out $(_onefile_main_objects),$($(_onefile_p)_OBJECTS))

_onefile_work := onefile.work/$(_onefile_p)
_onefile_app_object := $(_onefile_work)/main-app.$(OBJEXT)
_onefile_run_object := $(_onefile_work)/run_code.$(OBJEXT)
_onefile_run_source := $(_onefile_work)/run_code.$(if $(_onefile_cxx),cpp,c)
_onefile_entry_name := $(if $(filter WMAIN,$(ONEFILE_ENTRY)),wmain,main)

.PHONY: onefile-dll onefile-check onefile-print-compile
onefile-dll: $(ONEFILE_DLL)

onefile-check:
	@test -n "$(ONEFILE_PROGRAM)" || { echo "onefile_app.mk: give ONEFILE_PROGRAM=<the program, as bin_PROGRAMS names it>" >&2; exit 2; }
	@test -n "$(ONEFILE_MAIN)" || { echo "onefile_app.mk: give ONEFILE_MAIN=<its source that defines main>" >&2; exit 2; }
	@test -n "$(strip $($(_onefile_p)_OBJECTS))" || { echo "onefile_app.mk: this Makefile builds no program '$(ONEFILE_PROGRAM)' (no $(_onefile_p)_OBJECTS); run it in the folder of the Makefile that does" >&2; exit 2; }
	@test $(words $(_onefile_main_objects)) = 1 || { echo "onefile_app.mk: '$(ONEFILE_MAIN)' is not one of the sources of $(ONEFILE_PROGRAM) (its objects: $($(_onefile_p)_OBJECTS))" >&2; exit 2; }
	@case "$(ONEFILE_ENTRY)" in MAIN|MAIN_UTF8|WMAIN) ;; *) echo "onefile_app.mk: ONEFILE_ENTRY must be MAIN, MAIN_UTF8 or WMAIN" >&2; exit 2;; esac

# The compile command of the program's sources, for a comparison with
# what `make V=1` shows.
onefile-print-compile:
	@echo $(_onefile_compile)

# Rebuilt whenever make is asked: the program's objects and flags are read
# anew from its Makefile each time. Linked in a folder of its own (libtool
# leaves a .libs folder beside what it links), then put in place.
_onefile_linked := $(_onefile_work)/$(notdir $(ONEFILE_DLL))
$(ONEFILE_DLL): $(_onefile_linked)
	@mkdir -p $(dir $@)
	cp -f $(_onefile_linked) $@

$(_onefile_linked): onefile-check FORCE
	@mkdir -p $(_onefile_work)
	$(_onefile_compile) -D$(_onefile_entry_name)=app_$(_onefile_entry_name) -c -o $(_onefile_app_object) $(ONEFILE_MAIN)
	@printf '/* run_code calls the main of %s */\n#include "onefile_app.h"\nONEFILE_%s(app_%s)\n' \
	  '$(ONEFILE_PROGRAM)' '$(ONEFILE_ENTRY)' '$(_onefile_entry_name)' > $(_onefile_run_source)
	$(_onefile_compiler) $(_onefile_flags) -I$(ONEFILE_INCLUDE) -c -o $(_onefile_run_object) $(_onefile_run_source)
ifneq ($(_onefile_libtool),)
# libtool takes -shared for itself unless it is handed to the compiler, and
# may name a program it links for Windows <name>.exe.
	$(_onefile_link) -Wc,-shared -all-static $(_onefile_app_object) $(_onefile_run_object) $(_onefile_objects) $(_onefile_ldadd) $(LIBS)
	if test -f $@$(EXEEXT); then mv -f $@$(EXEEXT) $@; fi
else
	$(_onefile_link) -shared -static $(_onefile_app_object) $(_onefile_run_object) $(_onefile_objects) $(_onefile_ldadd) $(LIBS)
endif

FORCE:
