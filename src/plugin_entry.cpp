// The plug-in module itself carries no code: the layers linked into it register the nodes and
// export the host's entry points from their own static initialisers.
