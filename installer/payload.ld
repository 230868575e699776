/* Added to the linker's own script for the installer image on AArch64. */

/* The payload section (.qn_payload, tools/arch.cpp), laid out last in
   memory and in the file, as the x86-64 linker lays out .lrodata on its
   own: after .bss, on a page of its own so that it starts a read-only
   segment of its own, which qn-pack grows with each product's archive. */
SECTIONS
{
  .qn_payload ALIGN (CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1)) : { KEEP (*(.qn_payload)) }
}
INSERT AFTER .bss;
