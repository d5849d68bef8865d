"""The four Velloran networks: RAFT ("A"), FlowFormer ("AA"), DPFlow ("AAA") and the LAFC matte network."""
