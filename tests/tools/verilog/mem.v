// A memory (a table read at an address): refused.
module mem (input [1:0] addr, output [3:0] q);
  reg [3:0] m [0:3];
  initial begin
    m[0] = 4'h3; m[1] = 4'h5; m[2] = 4'h9; m[3] = 4'hc;
  end
  assign q = m[addr];
endmodule
