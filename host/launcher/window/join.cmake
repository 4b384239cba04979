# Joins the window script's modules, in the order of script/order.txt, into the one
# autoconfig file the browser loads: the modules separated by one blank line.
#   cmake -DSCRIPT_DIR=<window/script> -DOUT=<korvel.cfg.js> -P join.cmake
file(STRINGS "${SCRIPT_DIR}/order.txt" modules)
set(joined "")
set(sep "")
foreach(m IN LISTS modules)
  file(READ "${SCRIPT_DIR}/${m}" text)
  string(APPEND joined "${sep}${text}")
  set(sep "\n")
endforeach()
file(WRITE "${OUT}" "${joined}")
