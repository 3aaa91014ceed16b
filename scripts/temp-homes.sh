# Sourced by the measuring scripts: `zv_temp_homes RUN` points HOME,
# ZOLVANE_HOME, the runtimes' homes and the XDG folders into RUN/home (made
# here), so that nothing a measured run does reaches a real home.
zv_temp_homes() {
  export HOME="$1/home"
  export ZOLVANE_HOME="$HOME/.zolvane"
  export CLAUDE_CONFIG_DIR="$HOME/.claude"
  export ZOLVANE_CLAUDE_HOME="$HOME/.claude"
  export CODEX_HOME="$HOME/.codex"
  export XDG_CONFIG_HOME="$HOME/.config"
  export XDG_CACHE_HOME="$HOME/.cache"
  export XDG_DATA_HOME="$HOME/.local/share"
  export XDG_STATE_HOME="$HOME/.local/state"
  export NO_COLOR=1
  mkdir -p "$HOME"
}
